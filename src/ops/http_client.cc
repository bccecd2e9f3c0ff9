// The operations client over Beast: one connection per call (the calls are rare: listings with
// states, deletions, installations), signed query, bounded by the time-out and the caller's Ctx.

#include "ops/http_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>

#include "common/ctx_error.h"
#include "common/json.h"
#include "common/unavailable.h"
#include "metrics/metrics.h"
#include "ops/operations.h"
#include "platform/operation_signature.h"

namespace zolvex::ops {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The port stays text because the resolver and the Host header take it that way; ParseAddress has
// already checked that it is a number from 1 to 65535.
struct Address {
  std::string host;
  std::string port;
  std::string base;  // path prefix, without a trailing '/'
};

Result<Address> ParseAddress(std::string text) {
  constexpr std::string_view kScheme = "http://";
  if (!text.starts_with(kScheme)) {
    return Fail(Errorf("运维服务地址必须以 http:// 开头: {}", text));
  }
  std::string rest = text.substr(kScheme.size());
  Address out;
  // The path goes first, so that a ':' inside it is not taken for the start of the port.
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    out.base = rest.substr(slash);
    rest.resize(slash);
    while (!out.base.empty() && out.base.back() == '/') out.base.pop_back();
  }
  auto colon = rest.rfind(':');
  out.host = colon == std::string::npos ? rest : rest.substr(0, colon);
  out.port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
  int port = 0;
  // The number must use up the whole text: "80a" stops at the 'a' and is refused, and the empty
  // port of "host:" sets ec.
  auto [end, ec] = std::from_chars(out.port.data(), out.port.data() + out.port.size(), port);
  if (out.host.empty() || ec != std::errc() || end != out.port.data() + out.port.size() ||
      port <= 0 || port > 65535) {
    return Fail(Errorf("运维服务地址无效: {}", text));
  }
  return out;
}

// Calls read the address and the options but never change them. The stream, buffer and deadline of
// a request live in its own coroutine, so concurrent calls share no connection.
class HttpClient final : public OperationsClient {
 public:
  HttpClient(Address address, HttpOptions options)
      : address_(std::move(address)), options_(std::move(options)) {}

  asio::awaitable<Result<std::string>> Call(Ctx ctx, std::string method, std::string path,
                                            std::string body, OpsCodes codes) override {
    // Signed anew for each call and before any network work: a key that cannot sign opens no
    // connection and records no metric.
    auto query = platform::SignedOperationQuery(options_.private_key);
    if (!query) co_return Fail(WrapWithCode(query.error(), codes.sign));
    // The signed query S joins whatever query the path brings: "/a" becomes "/a?S", and "/a?x=1"
    // becomes "/a?x=1&S".
    std::string target =
        address_.base + path + (path.find('?') == std::string::npos ? "?" : "&") + *query;
    metrics::Stopwatch watch;
    auto answer =
        co_await Send(ctx, http::string_to_verb(method), std::move(target), std::move(body));
    // 0 stands for a request without an answer, which the metric then counts as a failure.
    const int status = answer ? static_cast<int>(answer->result_int()) : 0;
    metrics::PlatformCall("operations", MetricMethod(method, path), status >= 200 && status <= 204,
                          watch.Seconds());
    if (!answer) co_return Fail(std::move(answer.error()));
    if (status >= 200 && status <= 204) co_return std::move(answer->body());
    co_return Fail(RemoteError(answer->body(), codes));
  }

 private:
  // "GET /api/backend/service": the verb and at most three segments of the path, which names no
  // driver or installation beyond them.
  static std::string MetricMethod(const std::string& verb, const std::string& path) {
    std::size_t end = path.find('?');
    std::size_t at = 0;
    // Each round moves to the next '/'. "/api/backend/driver/x" stops at 4, 12 and 19, which
    // leaves "/api/backend/driver"; "/api/backend/service" has no third stop and is kept whole, up
    // to its query.
    for (int segments = 0; segments < 3 && at != std::string::npos && at < end; ++segments) {
      at = path.find('/', at + 1);
    }
    return verb + " " + path.substr(0, std::min(at, end));
  }

  // An answer in the expected error format gives codes.remote with its message; anything else,
  // such as an HTML page, gives codes.decode.
  static Error RemoteError(const std::string& body, const OpsCodes& codes) {
    auto json = ParseJson(body);
    if (!json) return WrapWithCode(json.error(), codes.decode);
    const nlohmann::json* error = nullptr;
    if (json->is_object()) {
      auto it = json->find("error");
      if (it != json->end() && it->is_object()) error = &*it;
    }
    if (error == nullptr) {
      return WrapWithCode(Error("json: the answer holds no \"error\" object"), codes.decode);
    }
    auto message = error->find("message");
    // A missing or null message is accepted and yields an empty text; only a value of another type
    // counts as undecodable.
    if (message != error->end() && !message->is_string() && !message->is_null()) {
      return WrapWithCode(Error("json: \"message\" is not a string"), codes.decode);
    }
    return FailWithCode(codes.remote, message != error->end() && message->is_string()
                                          ? message->get<std::string>()
                                          : std::string());
  }

  // The reference to ctx stays valid because Call awaits this coroutine directly and keeps ctx in
  // its own frame meanwhile.
  asio::awaitable<Result<http::response<http::string_body>>> Send(const Ctx& ctx, http::verb verb,
                                                                  std::string target,
                                                                  std::string body) {
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.timeout);
    // The shorter bound wins: with a 60 s time-out and 5 s left in the Ctx, the limit is 5 s.
    if (auto remaining = ctx.Remaining(); remaining && *remaining < limit) limit = *remaining;
    if (ctx.Done() || limit.count() <= 0) co_return Fail(Error("请求运维服务超时"));
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto stream = std::make_shared<beast::tcp_stream>(executor);
    // Set once, so connecting, writing and reading share one deadline instead of each getting a
    // fresh one.
    stream->expires_after(limit);
    // A cancelled Ctx ends the request at once: the stream is cancelled on its own executor.
    std::weak_ptr<beast::tcp_stream> weak = stream;
    // The callback may run on another thread, and a tcp_stream must not be used by two at once,
    // hence the post. The weak pointer lets a late callback find the request already gone.
    auto on_cancel = ctx.OnCancel([weak, executor] {
      asio::post(executor, [weak] {
        if (auto open = weak.lock()) open->cancel();
      });
    });
    // The error of a failed step: the Ctx's own when it was cancelled meanwhile.
    auto failed = [&ctx](const beast::error_code& ec) -> Error {
      // The stream reports a cancellation only as an aborted operation, so the Ctx is asked first
      // for the actual cause.
      if (auto cancelled = CtxError(ctx)) return std::move(*cancelled);
      return Errorf("请求运维服务错误, {}", ec.message());
    };
    beast::error_code ec;
    auto endpoints = co_await resolver.async_resolve(address_.host, address_.port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(failed(ec));
    // During the name lookup the stream has no pending operation to cancel, so the Ctx is checked
    // again before connecting.
    if (auto cancelled = CtxError(ctx)) co_return Fail(std::move(*cancelled));
    co_await stream->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Checked before the 503 below, so that a caller's own cancellation is not reported as a
      // service that is down.
      if (auto cancelled = CtxError(ctx)) co_return Fail(std::move(*cancelled));
      // Nobody listens: the operations service is down (503 with its code, unavailable.h).
      co_return Fail(Unavailable(kCodeOperationsUnavailable, "运维服务不可用", failed(ec)));
    }
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, address_.host + ":" + address_.port);
    request.set(http::field::user_agent, "zolvex-driver");
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.body() = std::move(body);
    }
    // Derives Content-Length from the body, so it must follow the body assignment.
    request.prepare_payload();
    co_await http::async_write(*stream, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(failed(ec));
    beast::flat_buffer buffer;
    // A parser instead of a plain response, because it accepts a body limit; a larger answer fails
    // the read.
    http::response_parser<http::string_body> parser;
    parser.body_limit(options_.body_limit);
    co_await http::async_read(*stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(failed(ec));
    beast::error_code ignored;
    // The answer is complete by now, so a failing shutdown does not matter.
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return parser.release();
  }

  Address address_;
  HttpOptions options_;
};

}  // namespace

Result<std::unique_ptr<OperationsClient>> NewHttpClient(HttpOptions options) {
  // Parsed before options is moved into the client, which happens only once the address is known
  // to be valid.
  auto address = ParseAddress(options.address.empty() ? kDefaultAddress : options.address);
  if (!address) return Fail(std::move(address.error()));
  return std::unique_ptr<OperationsClient>(
      std::make_unique<HttpClient>(std::move(*address), std::move(options)));
}

}  // namespace zolvex::ops
