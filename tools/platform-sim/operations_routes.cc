/*
 * Answers the operations service's HTTP routes by passing each request to one Operations object.
 * AddOperationsRoutes puts the endpoint under shared ownership and wraps each route body in
 * Guarded, which records the request, applies an injected fault, checks the signature and only
 * then calls the body. The bodies hand Operations the current time and turn its results into JSON
 * answers, and failures go out through ReplyError in one error format.
 */
#include "platform-sim/operations_routes.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "log/log.h"
#include "platform/operation_signature.h"

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

void Reply(http::Response& response, int status, const json& body) {
  // The replace handler swaps invalid UTF-8 for a substitute character where dump would otherwise
  // throw; messages can echo request text such as a path parameter.
  response.Write(status, "application/json; charset=utf-8",
                 body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The operations service's error body.
void ReplyError(http::Response& response, int status, std::string message) {
  Reply(response, status, json{{"error", {{"code", status}, {"message", std::move(message)}}}});
}

Received ReceivedOf(const std::string& route, const http::Request& request) {
  Received received;
  received.method = route;
  received.path = request.Path();
  for (const auto& [name, value] : request.QueryParams()) received.query.emplace(name, value);
  if (!request.Body().empty()) {
    // Parsing without exceptions yields a discarded value for bad JSON, and the raw text is then
    // recorded as a JSON string, so a malformed body still shows up in the record.
    auto body = json::parse(request.Body(), nullptr, false);
    received.body = body.is_discarded() ? json(request.Body()) : std::move(body);
  }
  received.time = FormatRfc3339(std::chrono::system_clock::now());
  return received;
}

// Why the request's signature is refused; empty when it is accepted.
Result<std::string> Refusal(const http::Request& request, const std::string& public_key_pem) {
  const auto plain_text = request.FindQuery("plainText");
  const auto signature = request.FindQuery("signature");
  if (!plain_text || !signature) return "the query parameters plainText and signature are required";
  // Comparing with the agreed text first means that a valid signature over some other text is
  // still refused.
  if (*plain_text != platform::kOperationPlainText) return "plainText is not the agreed text";
  auto verified = platform::VerifyOperationSignature(public_key_pem, *plain_text, *signature);
  // A check that could not be carried out is an error, which Guarded answers with 500; a mismatch
  // is a refusal text, answered with 401.
  if (!verified) return Fail(verified.error());
  if (!*verified) return "the signature does not match plainText under the service's key";
  return std::string();
}

using RouteBody = std::function<void(const http::Request&, http::Response&, Operations&)>;

// Wraps a route: record, apply a fault, check the signature, then answer.
http::Handler Guarded(std::shared_ptr<const OperationsEndpoint> endpoint, std::string route,
                      RouteBody body) {
  // The captures live in this closure, not in the coroutine frame, so the stored handler has to
  // stay alive while a request is suspended in the wait below.
  return [endpoint, route = std::move(route), body = std::move(body)](
             http::Request& request, http::Response& response) -> asio::awaitable<void> {
    endpoint->record(ReceivedOf(route, request));
    // Taking a fault can use up one of its times, even if the signature is refused afterwards.
    if (std::optional<Fault> fault = endpoint->take_fault(route)) {
      if (fault->delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(fault->delay);
        boost::system::error_code ec;  // a cancelled wait (shutdown) answers at once
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // A fault with only a delay falls through to the normal answer. With http_status 503 the
      // answer is 503; with fail set and http_status 0 it is 500.
      if (fault->fail || fault->http_status != 0) {
        ReplyError(response, fault->http_status != 0 ? fault->http_status : 500,
                   fault->info.empty() ? "injected failure" : fault->info);
        co_return;
      }
    }
    auto refusal = Refusal(request, endpoint->public_key_pem);
    if (!refusal) {
      log::Warn(Ctx().With("module", "platform-sim"), "checking a signature: {}",
                refusal.error().Text());
      ReplyError(response, 500, refusal.error().Text());
      co_return;
    }
    if (!refusal->empty()) {
      ReplyError(response, 401, *refusal);
      co_return;
    }
    body(request, response, *endpoint->operations);
  };
}

void Catalogue(const http::Request& request, http::Response& response, Operations& operations) {
  const std::string project(request.Query("projectId"));
  if (project.empty()) {
    ReplyError(response, 400, "the query parameter projectId is required");
    return;
  }
  Reply(response, 200, operations.Catalogue(project, Operations::Clock::now()));
}

void Install(const http::Request& request, http::Response& response, Operations& operations) {
  // Only the syntax is checked here. JSON of the wrong shape, such as an array, is refused by
  // Operations::Install and also ends as 400.
  const json param = json::parse(request.Body(), nullptr, false);
  if (param.is_discarded()) {
    ReplyError(response, 400, "the body is not JSON");
    return;
  }
  auto id = operations.Install(param, Operations::Clock::now());
  if (!id) {
    ReplyError(response, 400, id.error().Text());
    return;
  }
  Reply(response, 200, json{{"id", *id}});
}

void Progress(const http::Request& request, http::Response& response, Operations& operations) {
  const std::string id(request.Param("id"));
  auto info = operations.Progress(id, Operations::Clock::now());
  if (!info) {
    ReplyError(response, 404, "no installation " + id);
    return;
  }
  Reply(response, 200, *info);
}

void Services(const http::Request&, http::Response& response, Operations& operations) {
  Reply(response, 200, operations.Services(Operations::Clock::now()));
}

void Remove(const http::Request& request, http::Response& response, Operations& operations) {
  const std::string name(request.Param("name"));
  // Remove reports false for a name that is already gone, so repeating a DELETE gives 404.
  if (!operations.Remove(name, Operations::Clock::now())) {
    ReplyError(response, 404, "no container " + name);
    return;
  }
  Reply(response, 200, json{{"deleted", name}});
}

}  // namespace

void AddOperationsRoutes(http::Router& router, OperationsEndpoint endpoint) {
  // The handlers share this one constant copy, which lives as long as the last of them.
  auto shared = std::make_shared<const OperationsEndpoint>(std::move(endpoint));
  struct Route {
    const char* method;
    const char* path;
    RouteBody body;
  };
  const Route routes[] = {
      {"GET", "/api/backend/driver", Catalogue},
      {"POST", "/api/backend/driver/install", Install},
      {"GET", "/api/backend/installInfo/:id", Progress},
      {"GET", "/api/backend/service", Services},
      {"DELETE", "/api/backend/driver/:name", Remove},
  };
  for (const auto& route : routes) {
    // The route name uses the path pattern, not the actual path: a fault for "GET
    // /api/backend/installInfo/:id" applies whatever the id is.
    router.Handle(route.method, route.path,
                  Guarded(shared, std::string(route.method) + " " + route.path, route.body));
  }
  // Unknown routes and methods answer in the same error body.
  router.SetErrorWriter([](const http::Request&, http::Response& response, const Error& error) {
    // Answers written here bypass Guarded, so they are not recorded and use up no fault. An error
    // without a status of its own becomes 400.
    ReplyError(response, error.StatusCode() == 0 ? 400 : error.StatusCode(),
               error.Message().empty() ? error.Text() : error.Message());
  });
}

}  // namespace zolvex::platform_sim
