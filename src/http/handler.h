#pragma once

// Handlers and middlewares are coroutines on the runtime's io_context.
//
// A handler reads the Request and fills the Response. A middleware wraps the rest of the chain: it
// may look at or change the request, call `co_await next()` to run the rest (later middlewares and
// the handler) and then look at or change the response; a middleware that answers by itself (a
// refused token, a pre-flight request) writes the response and does not call next.
//
// Exceptions escaping a handler are caught by the failure-recovery middleware; everything else
// reports failures as error values written into the response.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/error.h"
#include "http/message.h"

namespace zolvex::http {

namespace asio = boost::asio;

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

class Next;
using Middleware = std::function<asio::awaitable<void>(Request&, Response&, Next)>;

// Writes an error answer for the request (the service's error envelope once it is wired).
using ErrorWriter = std::function<void(const Request&, Response&, const Error&)>;

// The rest of a middleware chain. Cheap to copy; valid while the chain it came from is.
class Next {
 public:
  Next(const std::vector<Middleware>* chain, std::size_t index, const Handler* handler,
       Request* request, Response* response)
      : chain_(chain), index_(index), handler_(handler), request_(request), response_(response) {}

  // Runs the remaining middlewares and then the handler.
  asio::awaitable<void> operator()() const;

 private:
  const std::vector<Middleware>* chain_;
  std::size_t index_;
  const Handler* handler_;
  Request* request_;
  Response* response_;
};

// Runs `chain` in order around `handler`.
asio::awaitable<void> RunChain(const std::vector<Middleware>& chain, const Handler& handler,
                               Request& request, Response& response);

// The error writer used until the service installs its own: a JSON object with "code", "message",
// "field" and "detail" and the error's status.
void WritePlainError(const Request& request, Response& response, const Error& error);

}  // namespace zolvex::http
