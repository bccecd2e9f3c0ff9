/*
 * Wraps the rest of a middleware chain in a try block and turns an escaping exception into a log
 * entry and an error answer. The catch block only records the exception and the stack text;
 * logging and answering come after it. Only what runs inside `next()` is covered, so middlewares
 * registered earlier are not.
 */
#include "http/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "common/exception_text.h"
#include "log/log.h"

namespace zolvex::http {
namespace {

// The stack where the failure was caught. Coroutine frames do not keep the thrower's stack, so
// this shows the resumption path that led into the failed part of the chain.
std::string CurrentStack() {
  constexpr int kMax = 32;
  void* frames[kMax];
  int count = backtrace(frames, kMax);
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 1; i < count; ++i) {
    std::string line = symbols[i];
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // A line such as `srv(_Z3foov+0x1a) [0x4012]` becomes `srv(foo()+0x1a) [0x4012]`; one with no
    // name between '(' and '+', or whose name does not demangle, is kept as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      int status = 0;
      char* plain = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr,
                                        nullptr, &status);
      if (status == 0 && plain != nullptr) {
        line = line.substr(0, open + 1) + plain + line.substr(plus);
      }
      std::free(plain);
    }
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace

Middleware Recovery(ErrorWriter writer) {
  return [writer = std::move(writer)](Request& request, Response& response,
                                      Next next) -> asio::awaitable<void> {
    // Copied before `next()` runs, since afterwards the headers of the failed part could not be
    // told from the earlier ones.
    HeaderList kept = response.Headers();
    std::exception_ptr failure;
    std::string stack;
    try {
      co_await next();
    } catch (...) {
      failure = std::current_exception();
      stack = CurrentStack();
    }
    if (!failure) co_return;
    log::Error(request.Context().With("stack", std::move(stack)), "[panic]: {}",
               ExceptionText(failure));
    response = Response();
    response.SetHeaders(std::move(kept));
    writer(request, response, ErrInternalServer());
  };
}

}  // namespace zolvex::http
