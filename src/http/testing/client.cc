/*
 * Implements the blocking client on top of asynchronous Beast operations. Each operation sets a
 * deadline on the stream, starts, and is driven to its end by Impl::Run on a private io_context,
 * so the calling thread waits no longer than the time-out. Send writes a request and continues in
 * Read, while WriteRaw and Read can be called apart for hand-made exchanges. One buffer lives as
 * long as the client, so bytes received beyond one answer are there for the next Read.
 */
#include "http/testing/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <utility>

namespace zolvex::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string_view ClientResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

// The stream's deadline applies to asynchronous operations and not to blocking ones, which is why
// even simple reads and writes go through `io`.
struct Client::Impl {
  std::chrono::seconds timeout;
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;

  // Runs the io_context until the started operation completes (its handler sets `ec`).
  error_code Run(error_code& ec) {
    // An io_context that has run out of work stays stopped; without restart() the next run() would
    // return at once and the operation would not complete.
    io.restart();
    io.run();
    return ec;
  }
};

Client::Client(std::chrono::seconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
}

Client::~Client() { Close(); }

Status Client::Connect(std::string_view host, int port) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail(Errorf("bad address {}: {}", host, ec.message()));
  impl_->stream.expires_after(impl_->timeout);
  // The handlers here capture locals by reference. That holds because Run returns only after the
  // handler has been called.
  impl_->stream.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)),
                              [&](error_code e) { ec = e; });
  if (impl_->Run(ec)) return Fail(Errorf("connect: {}", ec.message()));
  impl_->stream.socket().set_option(tcp::no_delay(true), ec);
  return {};
}

Status Client::WriteRaw(std::string_view bytes) {
  error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                    [&](error_code e, std::size_t) { ec = e; });
  if (impl_->Run(ec)) return Fail(Errorf("write: {}", ec.message()));
  return {};
}

Result<ClientResponse> Client::Read() {
  error_code ec;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the parser's default body limit for answers to 64 MiB, so that large ones can be read.
  parser.body_limit(64 * 1024 * 1024);
  impl_->stream.expires_after(impl_->timeout);
  bhttp::async_read(impl_->stream, impl_->buffer, parser,
                    [&](error_code e, std::size_t) { ec = e; });
  if (impl_->Run(ec)) return Fail(Errorf("read: {}", ec.message()));
  auto& message = parser.get();
  ClientResponse out;
  out.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(message.body());
  out.keep_alive = message.keep_alive();
  return out;
}

Result<ClientResponse> Client::Send(const ClientRequest& request) {
  bhttp::request<bhttp::string_body> message{bhttp::string_to_verb(request.method), request.target,
                                             11};
  // A method Beast does not know, such as a made-up name, is sent as the text given.
  if (message.method() == bhttp::verb::unknown) message.method_string(request.method);
  message.set(bhttp::field::host, "127.0.0.1");
  // insert() adds a field even if the name is already there, so a test can send duplicates.
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = request.body;
  // Sets the length fields from the body, so it must follow the assignment of the body.
  message.prepare_payload();
  error_code ec;
  impl_->stream.expires_after(impl_->timeout);
  bhttp::async_write(impl_->stream, message, [&](error_code e, std::size_t) { ec = e; });
  if (impl_->Run(ec)) return Fail(Errorf("write: {}", ec.message()));
  return Read();
}

// Reads one byte past whatever Read has taken. Data or a time-out gives false; a byte that does
// arrive is consumed, so the connection is of no use for reading answers afterwards.
bool Client::PeerClosed() {
  error_code ec;
  char byte = 0;
  impl_->stream.expires_after(impl_->timeout);
  impl_->stream.async_read_some(asio::buffer(&byte, 1), [&](error_code e, std::size_t) { ec = e; });
  impl_->Run(ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void Client::Close() {
  error_code ec;
  // The error is ignored on purpose: the destructor also comes here for a stream that was never
  // connected or is already closed.
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->stream.close();
}

Response ServeOnce(const Router& router, Request& request) {
  asio::io_context io;
  Response response;
  std::exception_ptr failure;
  asio::co_spawn(io, router.Serve(request, response),
                 [&failure](std::exception_ptr error) { failure = error; });
  // Returns when the coroutine has finished, so its references to request, response and failure
  // stay valid throughout.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return response;
}

Result<ClientResponse> Fetch(int port, const ClientRequest& request) {
  Client client;
  if (Status connected = client.Connect("127.0.0.1", port); !connected) {
    return Fail(connected.error());
  }
  return client.Send(request);
}

}  // namespace zolvex::http::testing
