/*
 * Runs a simulated platform: a gRPC server, an HTTP admin API, the operations HTTP service and
 * registration in etcd. A gRPC call enters Service::Reactor, and Impl::Serve decodes it, records
 * it, applies a fault, checks its token and answers from Store or Token. The operations routes use
 * the same recorded calls and fault list, both guarded by mu, which the admin API and the Sim
 * methods read and change. Sim::Start brings the parts up with registration last; the destructor
 * deregisters first and stops the runtime last.
 */
#include "platform-sim/sim.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "api/api.pb.h"
#include "auth/jwt.h"
#include "common/ids.h"
#include "common/runtime.h"
#include "common/time_text.h"
#include "etcd/client.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "platform-sim/operations.h"
#include "platform-sim/operations_routes.h"
#include "platform-sim/store.h"
#include "platform/core.pb.h"
#include "platform/engine.pb.h"
#include "platform/operation_signature.h"
#include "registry/instance.h"
#include "registry/registrar.h"

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;
namespace pb = google::protobuf;

// Upper bound on the recorded calls; Record drops the oldest one when the 10001st arrives.
constexpr std::size_t kMaxRecorded = 10000;
// This method and the next one hand out tokens, so Serve lets them through without one.
constexpr std::string_view kTenantTokenMethod = "/spm.UserService/GetToken";
constexpr std::string_view kProjectTokenMethod = "/core.AppService/GetToken";
constexpr std::string_view kRunMethod = "/engine.EngineService/Run";

// The request message of every method served.
const pb::Message* RequestPrototype(std::string_view method) {
  // The default instances belong to protobuf and last for the whole program, so plain pointers
  // suffice. Serve makes its own message from them with New().
  static const std::map<std::string, const pb::Message*, std::less<>> kMethods = {
      {"/spm.UserService/GetToken", &::api::TokenRequest::default_instance()},
      {"/core.AppService/GetToken", &::api::TokenRequest::default_instance()},
      {"/core.TableSchemaService/Get", &::api::GetOrDeleteRequest::default_instance()},
      {"/core.TableSchemaService/FindCommandByID", &::api::GetOrDeleteRequest::default_instance()},
      {"/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       &::core::GetDeviceRequest::default_instance()},
      {"/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
       &::core::GetDeviceRequest::default_instance()},
      {"/core.TableSchemaService/FindDevice", &::core::GetDataDeviceRequest::default_instance()},
      {"/core.TableDataService/Query", &::core::QueryDataRequest::default_instance()},
      {"/core.TableDataService/QueryByTableId", &::core::QueryDataRequest::default_instance()},
      {"/core.TableDataService/Get", &::core::GetOrDeleteDataRequest::default_instance()},
      {"/core.TableDataService/FindCommandByID",
       &::core::GetOrDeleteDataRequest::default_instance()},
      {"/core.TableDataService/Update", &::core::UpdateDataRequest::default_instance()},
      {"/core.UserService/Get", &::api::GetOrDeleteRequest::default_instance()},
      {"/core.UserService/Query", &::api::QueryRequest::default_instance()},
      {"/core.LogService/Create", &::api::CreateRequest::default_instance()},
      {"/flow.FlowService/Query", &::api::QueryRequest::default_instance()},
      {"/flow.FlowService/Update", &::api::UpdateRequest::default_instance()},
      {"/engine.EngineService/Run", &::engine::RunRequest::default_instance()},
  };
  // The transparent comparator std::less<> lets find take the string_view without building a
  // string. A null result makes Serve answer UNIMPLEMENTED.
  auto it = kMethods.find(method);
  return it == kMethods.end() ? nullptr : it->second;
}

// The request's fields as JSON; a bytes field holding JSON is shown as that JSON.
json RequestJson(const pb::Message& message) {
  // Presence is not checked, so an unset field of a handled type appears with its default, such as
  // an empty string or 0.
  json out = json::object();
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // The singular getters below must not be called on a repeated field; protobuf treats that as a
    // fatal error.
    if (field->is_repeated()) continue;
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value = reflection->GetString(message, field);
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
          // Bytes holding {"a":1} become an object and bytes holding 12 become a number, while abc
          // is not JSON and stays a string.
          auto parsed = json::parse(value, nullptr, false);
          out[field->name()] = parsed.is_discarded() ? json(value) : std::move(parsed);
        } else {
          out[field->name()] = std::move(value);
        }
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        out[field->name()] = reflection->GetBool(message, field);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        out[field->name()] = reflection->GetInt64(message, field);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT32:
        out[field->name()] = reflection->GetInt32(message, field);
        break;
      // Other types, such as unsigned numbers, enums and nested messages, are left out of the
      // JSON.
      default:
        break;
    }
  }
  return out;
}

// Bytes fields may carry text that is not valid UTF-8, on which a plain dump() would throw; it is
// replaced instead.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

grpc::ByteBuffer ToBuffer(const pb::Message& message) {
  std::string bytes = message.SerializeAsString();
  // The slice takes its own copy of the bytes, so the buffer stays valid after this function
  // returns.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool FromBuffer(const grpc::ByteBuffer& buffer, pb::Message& message) {
  grpc::Slice slice;
  // A received buffer may consist of several slices, while ParseFromArray needs one contiguous
  // block.
  if (!buffer.DumpToSingleSlice(&slice).ok()) return false;
  return message.ParseFromArray(slice.begin(), static_cast<int>(slice.size()));
}

grpc::ByteBuffer AnswerBuffer(const Answer& answer) {
  ::api::Response response;
  response.set_status(answer.status);
  // A failed answer still travels in a gRPC call that ends OK; the failure shows only in status
  // and code inside the message.
  response.set_code(answer.status ? 200 : 400);
  response.set_info(answer.info);
  response.set_detail(answer.detail);
  // Without a result the field stays empty, which differs from a result of JSON null, written as
  // the text null.
  if (answer.result) response.set_result(Dump(*answer.result));
  response.set_count(answer.count);
  return ToBuffer(response);
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The outcome of one call: a status to end it with, or the answer to write.
struct Outcome {
  // The status is OK by default, and then response is sent. With another status, Complete ends the
  // call with it and ignores response.
  grpc::Status status;
  grpc::ByteBuffer response;
  std::chrono::milliseconds delay{0};
};

}  // namespace

Result<Fault> FaultFromJson(const json& value) {
  if (!value.is_object()) return Fail(Error("a fault is a JSON object"));
  // value() falls back to the default only for a missing key. A key of the wrong type, such as
  // "delayMs": "5", throws and is turned into an error below.
  try {
    Fault fault;
    fault.method = value.value("method", "");
    if (fault.method.empty()) return Fail(Error("a fault needs \"method\" (or \"*\")"));
    fault.delay = std::chrono::milliseconds(value.value("delayMs", 0));
    fault.fail = value.value("fail", false);
    fault.info = value.value("info", "");
    fault.detail = value.value("detail", "");
    fault.grpc_code = value.value("grpcCode", 0);
    fault.grpc_message = value.value("grpcMessage", "");
    fault.http_status = value.value("httpStatus", 0);
    // The default of -1 keeps the fault until it is cleared; TakeFault counts down only positive
    // values.
    fault.times = value.value("times", -1);
    // Code 0 is OK in gRPC and here means that no gRPC error is injected; 16 is the highest
    // standard code.
    if (fault.grpc_code < 0 || fault.grpc_code > 16) {
      return Fail(Errorf("grpcCode {} is not a gRPC status code", fault.grpc_code));
    }
    // 0 means not set, so it passes although it lies outside the range.
    if (fault.http_status != 0 && (fault.http_status < 400 || fault.http_status > 599)) {
      return Fail(Errorf("httpStatus {} is not an error status (400-599)", fault.http_status));
    }
    return fault;
  } catch (const json::exception& e) {
    return Fail(Errorf("fault: {}", e.what()));
  }
}

json ToJson(const Received& received) {
  // gRPC method names begin with a slash, while operations route names begin with the HTTP verb,
  // as in "GET /api/backend/driver". That decides which set of fields is shown.
  if (!received.method.starts_with('/')) {
    return json{{"method", received.method},
                {"path", received.path},
                {"query", received.query},
                {"body", received.body},
                {"time", received.time}};
  }
  return json{{"method", received.method},
              {"metadata", received.metadata},
              {"request", received.request},
              {"time", received.time}};
}

struct Sim::Impl {
  explicit Impl(Options opts, Store data)
      : options(std::move(opts)),
        store(std::move(data)),
        runtime(options.threads),
        token_ttl(options.token_ttl.count()) {}

  // Must stay ahead of runtime and token_ttl: members are initialised in declaration order, and
  // both read from options.
  Options options;
  Store store;
  // Members are destroyed in reverse order, so declaring the runtime before the servers and
  // registrars lets it outlive them.
  Runtime runtime;
  // Atomic because SetTokenTtl may change it while calls on other threads are issuing tokens.
  std::atomic<std::int64_t> token_ttl;

  // Guards only calls and faults. It is not recursive, so Record and TakeFault must not be called
  // while it is held.
  mutable std::mutex mu;
  std::deque<Received> calls;  // guarded by mu
  std::vector<Fault> faults;   // guarded by mu

  class Service;
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
  int grpc_port = 0;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> admin;
  // Declared before the router and server below, so it is destroyed after them: their endpoint
  // holds a plain pointer to it.
  std::unique_ptr<Operations> operations;
  std::unique_ptr<http::Router> operations_router;
  std::unique_ptr<http::Server> operations_server;

  // One registrar per registry name: each keeps its instance registered, again after etcd lost
  // it (a restart without its data), like the service's own registration.
  std::unique_ptr<etcd::Client> etcd;
  // Separate from mu, so work on the registrar list does not hold up the recording of calls.
  std::mutex registry_mu;
  std::vector<std::pair<std::unique_ptr<registry::Registrar>, registry::ServiceInstance>>
      registrars;  // guarded by registry_mu

  Outcome Serve(const std::string& method, std::map<std::string, std::string> metadata,
                const grpc::ByteBuffer& request_bytes);
  void Record(Received received);
  Status StartOperations(json fixture);
  std::optional<Fault> TakeFault(const std::string& method);
  Result<json> IssueToken(std::string_view kind, std::string_view user, std::string_view project);
  Answer Token(std::string_view method, const std::string& project, const json& request);
  Status Register();
  Status Deregister();
  void AddRoutes();
};

// Accepts calls by method name through gRPC's generic callback interface, so no generated service
// class is registered; Serve decides from the name what a call means.
class Sim::Impl::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(Impl* impl) : impl_(impl) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The reactor belongs to itself from here on: gRPC drives it, and OnDone deletes it.
    return new Reactor(impl_, ctx);
  }

 private:
  // One unary call over the generic bidi form: read the request, answer once, finish.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Impl* impl, grpc::GenericCallbackServerContext* ctx)
        : impl_(impl), ctx_(ctx), timer_(impl->runtime.Context()) {
      // The read fills request_, so that buffer has to be a member that lives until OnReadDone.
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      // A false ok means that the client ended its side without sending a message.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
        return;
      }
      std::map<std::string, std::string> metadata;
      for (const auto& [key, value] : ctx_->client_metadata()) {
        std::string name(key.data(), key.size());
        // gRPC reserves the "-bin" suffix for binary values, which do not fit into the JSON shown
        // for recorded calls.
        if (name.ends_with("-bin")) continue;
        // A key sent more than once keeps the last value met in this loop.
        metadata[name] = std::string(value.data(), value.size());
      }
      outcome_ = impl_->Serve(ctx_->method(), std::move(metadata), request_);
      if (outcome_.delay.count() <= 0) {
        Complete();
        return;
      }
      // Waiting on a timer leaves the gRPC thread free, so a delayed call does not block others.
      timer_.expires_after(outcome_.delay);
      // The plain this pointer stays valid: gRPC runs OnDone only after Finish, and on this path
      // only Complete finishes the call. The error code is ignored, so a cancelled wait answers at
      // once.
      timer_.async_wait([this](const boost::system::error_code&) { Complete(); });
    }

    void OnDone() override { delete this; }

   private:
    void Complete() {
      // A call may be finished only once, so a second entry does nothing.
      if (std::exchange(completed_, true)) return;
      if (!outcome_.status.ok()) {
        Finish(outcome_.status);
        return;
      }
      // gRPC reads the buffer after this call returns, which is why the response is kept in
      // outcome_.
      StartWriteAndFinish(&outcome_.response, grpc::WriteOptions(), grpc::Status::OK);
    }

    Impl* impl_;
    grpc::GenericCallbackServerContext* ctx_;
    grpc::ByteBuffer request_;
    Outcome outcome_;
    boost::asio::steady_timer timer_;
    bool completed_ = false;
  };

  Impl* impl_;
};

// Returns a copy of the first matching fault in the order they were added, so an earlier "*" wins
// over a later fault for the exact method.
std::optional<Fault> Sim::Impl::TakeFault(const std::string& method) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->method != method && it->method != "*") continue;
    Fault fault = *it;
    // With times 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
    // third no longer meets it. Erasing invalidates the iterator, hence the copy made above.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

Outcome Sim::Impl::Serve(const std::string& method, std::map<std::string, std::string> metadata,
                         const grpc::ByteBuffer& request_bytes) {
  const pb::Message* prototype = RequestPrototype(method);
  // This return and the one for an unparsable request come before Record, so such calls do not
  // appear among the recorded ones and use up no fault.
  if (prototype == nullptr) {
    return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method), {}};
  }
  std::unique_ptr<pb::Message> request(prototype->New());
  if (!FromBuffer(request_bytes, *request)) {
    return {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse"), {}};
  }
  json fields = RequestJson(*request);
  // Project and authorization are copied out here because metadata is moved into the record below.
  std::string project = metadata.count("x-request-project") ? metadata["x-request-project"] : "";
  const std::string authorization =
      metadata.count("authorization") ? metadata["authorization"] : "";
  Received received;
  received.method = method;
  received.metadata = std::move(metadata);
  received.request = fields;
  received.time = FormatRfc3339(std::chrono::system_clock::now());
  // Recording comes before faults and the token check, so calls that are failed or refused can be
  // seen too.
  Record(std::move(received));

  Outcome outcome;
  std::optional<Fault> fault = TakeFault(method);
  if (fault) {
    // The delay is kept on every later path, so a fault with only a delay slows down the normal
    // answer, or a refusal for a bad token.
    outcome.delay = fault->delay;
    // A gRPC code takes precedence over fail: it ends the call with a status, whereas fail sends a
    // normal message that reports failure.
    if (fault->grpc_code != 0) {
      outcome.status =
          grpc::Status(static_cast<grpc::StatusCode>(fault->grpc_code), fault->grpc_message);
      return outcome;
    }
    if (fault->fail) {
      outcome.response = AnswerBuffer(Answer::Fail(fault->info, fault->detail));
      return outcome;
    }
  }

  const bool token_method = method == kTenantTokenMethod || method == kProjectTokenMethod;
  // A caller of the token methods has no token yet, so checking them would lock it out.
  if (!token_method && options.check_tokens) {
    auto claims =
        auth::ParseToken(authorization, auth::SigningMethodFromSetting(options.signing_method),
                         options.signing_key, NowSeconds());
    if (!claims) {
      outcome.status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                    "invalid token: " + claims.error().Text());
      return outcome;
    }
  }

  if (method == kRunMethod) {
    // The cast holds because RequestPrototype maps this method to RunRequest. Its answer is a
    // RunResponse and not the common Response, hence the separate branch.
    const auto& run = static_cast<const ::engine::RunRequest&>(*request);
    ::engine::RunResponse response;
    // The project comes from the request message here, not from the metadata.
    response.set_job(store.AddRun(run.projectid(), fields));
    outcome.response = ToBuffer(response);
    return outcome;
  }
  // The fallback comes after recording, so the record shows the metadata as it was sent.
  if (project.empty()) project = "default";
  outcome.response = AnswerBuffer(token_method ? Token(method, project, fields)
                                               : store.Handle(method, project, fields));
  return outcome;
}

void Sim::Impl::Record(Received received) {
  std::lock_guard lock(mu);
  calls.push_back(std::move(received));
  // Trimming after each push under the same lock keeps the list within kMaxRecorded whenever the
  // lock is free.
  if (calls.size() > kMaxRecorded) calls.pop_front();
}

Status Sim::Impl::StartOperations(json fixture) {
  // A negative port switches the operations service off, which counts as success.
  if (options.operations_port < 0) return {};
  // A key that cannot be read would refuse every request: refuse to start instead.
  auto usable = platform::VerifyOperationSignature(options.operations_public_key, "", "");
  // Only an error matters here. Whether the signature matched is not looked at.
  if (!usable) return Fail(usable.error());
  auto made = Operations::Create(fixture, options.install_stage_time);
  if (!made) return Fail(made.error());
  operations = std::move(*made);
  operations_router = std::make_unique<http::Router>();
  OperationsEndpoint endpoint;
  endpoint.operations = operations.get();
  endpoint.public_key_pem = options.operations_public_key;
  // Both callbacks lead to the state the gRPC side uses, so recorded calls and faults of the two
  // sides share one list each.
  endpoint.record = [this](Received received) { Record(std::move(received)); };
  endpoint.take_fault = [this](const std::string& route) { return TakeFault(route); };
  AddOperationsRoutes(*operations_router, std::move(endpoint));
  http::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.operations_port;
  // 1 MiB, that is 1048576 bytes.
  server_options.body_limit = 1024 * 1024;
  auto server = http::Server::Create(runtime, server_options, operations_router->AsHandler());
  if (!server) return Fail(server.error());
  operations_server = std::move(*server);
  operations_server->Start();
  return {};
}

// Signs a token with the configured method and key, the same settings Serve checks against.
// GetToken calls, the admin route and Sim::TenantToken all end here.
Result<json> Sim::Impl::IssueToken(std::string_view kind, std::string_view user,
                                   std::string_view project) {
  const std::int64_t now = NowSeconds();
  auth::Claims claims;
  claims.subject = std::string(user);
  claims.project_id = std::string(project);
  claims.custom.token_type = std::string(kind);
  claims.issued_at = now;
  // Both values are in seconds: issued at 1000 with a lifetime of 3600, a token expires at 4600.
  claims.expires_at = now + token_ttl.load();
  auto token = auth::SignToken(claims, auth::SigningMethodFromSetting(options.signing_method),
                               options.signing_key);
  if (!token) return Fail(token.error());
  return json{{"tokenType", "Bearer"}, {"expiresAt", claims.expires_at}, {"accessToken", *token}};
}

Answer Sim::Impl::Token(std::string_view method, const std::string& project, const json& request) {
  auto key = store.FindKey(request.value("ak", ""), request.value("sk", ""));
  const bool tenant = method == kTenantTokenMethod;
  // The key's type must fit the method, and a project key must also belong to the project asked
  // for. These mismatches give the same answer as an unknown key.
  if (!key || key->type != (tenant ? "tenant" : "project") ||
      (!tenant && key->project_id != project)) {
    return Answer::Fail("ak或sk错误", "no access key with this ak and sk");
  }
  // A tenant token names no project, whatever the metadata said.
  auto token = IssueToken(tenant ? "spm" : "project", key->user, tenant ? "" : project);
  if (!token) return Answer::Fail("签发token错误", token.error().Text());
  Answer answer;
  answer.result = std::move(*token);
  return answer;
}

namespace {

// Runs a registry call on the sim's runtime and waits for it (from a thread of the caller's, never
// one of the runtime's).
Status RunOn(Runtime& runtime, asio::awaitable<Status> call) {
  // get() blocks this thread until the coroutine has finished on the runtime. A runtime thread
  // waiting here could be the very one needed to run the call. An exception from the coroutine is
  // rethrown by get() and becomes a failed Status.
  auto done = asio::co_spawn(runtime.Executor(), std::move(call), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

Status Sim::Impl::Register() {
  // Without endpoints there is nothing to register with, and starting goes on as a success.
  if (options.etcd_endpoints.empty()) return {};
  etcd::Options etcd_options;
  etcd_options.endpoints = options.etcd_endpoints;
  auto client = etcd::Client::Create(etcd_options);
  if (!client) return Fail(client.error());
  etcd = std::move(*client);
  registry::RegistrarOptions registrar_options;
  registrar_options.root = options.registry_root;
  registrar_options.ttl = options.registry_ttl;
  // A test that restarts etcd wants the stand-in back soon after.
  registrar_options.initial_backoff = std::chrono::milliseconds(250);
  registrar_options.max_backoff = std::chrono::milliseconds(2000);
  registrar_options.call_timeout = std::chrono::seconds(3);
  const std::string host = options.advertise_host.empty() ? options.host : options.advertise_host;
  // The ten seconds are shared by all the names in the loop, not granted to each.
  const Ctx ctx = Ctx().WithTimeout(std::chrono::seconds(10));
  for (const auto& name : options.services) {
    // The same record the service writes for itself (docs/registry.md).
    registry::ServiceInstance instance{
        .id = options.instance_id,
        .name = name,
        .version = "platform-sim",
        .metadata = options.metadata,
        .endpoints = {registry::EndpointUrl("grpc", host, grpc_port)}};
    auto registrar = std::make_unique<registry::Registrar>(*etcd, std::vector<registry::Endpoint>{},
                                                           registrar_options);
    if (auto done = RunOn(runtime, registrar->Register(ctx, instance)); !done) return done;
    // Locked only for the append; the network call above runs without the lock.
    std::lock_guard lock(registry_mu);
    registrars.emplace_back(std::move(registrar), std::move(instance));
  }
  return {};
}

Status Sim::Impl::Deregister() {
  // Swapping the list out under the lock keeps the slow calls outside it and makes a repeated call
  // harmless: it finds an empty list and returns success. The destructor relies on this after an
  // explicit Deregister.
  decltype(registrars) stopping;
  {
    std::lock_guard lock(registry_mu);
    stopping.swap(registrars);
  }
  // Bounded: with etcd gone, stopping must not wait long (the keys then expire with their lease).
  const Ctx ctx = Ctx().WithTimeout(std::chrono::seconds(1));
  Status out;
  for (auto& [registrar, instance] : stopping) {
    // A failure does not stop the loop, so the other instances are still removed; the first error
    // is the one returned.
    if (auto done = RunOn(runtime, registrar->Deregister(ctx, instance)); !done && out) out = done;
  }
  return out;
}

void Sim::Impl::AddRoutes() {
  // The handlers capture this lambda by value, because the local is gone once AddRoutes returns.
  auto reply = [](http::Response& response, int status, const json& body) {
    response.Write(status, "application/json", Dump(body));
  };
  router->Handle("GET", "/admin/health",
                 [reply](http::Request&, http::Response& response) -> asio::awaitable<void> {
                   reply(response, 200, json{{"status", "ok"}});
                   co_return;
                 });
  router->Handle(
      "GET", "/admin/calls",
      [this, reply](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        json list = json::array();
        std::string method(request.Query("method"));
        {
          // The lock covers only the building of the list; serialising and writing the answer
          // happen after its release, so recording is not held up.
          std::lock_guard lock(mu);
          for (const auto& call : calls) {
            if (method.empty() || call.method == method) list.push_back(ToJson(call));
          }
        }
        reply(response, 200, json{{"calls", std::move(list)}});
        co_return;
      });
  router->Handle("DELETE", "/admin/calls",
                 [this, reply](http::Request&, http::Response& response) -> asio::awaitable<void> {
                   // The handler has no co_await while it holds the lock. Adding one would be
                   // wrong, as the coroutine could resume on another thread than the one that
                   // locked.
                   std::lock_guard lock(mu);
                   calls.clear();
                   reply(response, 200, json{{"cleared", true}});
                   co_return;
                 });
  router->Handle(
      "POST", "/admin/faults",
      [this, reply](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        auto body = json::parse(request.Body(), nullptr, false);
        // A body that is not JSON arrives as a discarded value, which is not an object, so
        // FaultFromJson refuses it as well.
        auto fault = FaultFromJson(body);
        if (!fault) {
          reply(response, 400, json{{"error", fault.error().Text()}});
          co_return;
        }
        {
          std::lock_guard lock(mu);
          faults.push_back(std::move(*fault));
        }
        reply(response, 200, json{{"added", true}});
        co_return;
      });
  router->Handle("DELETE", "/admin/faults",
                 [this, reply](http::Request&, http::Response& response) -> asio::awaitable<void> {
                   std::lock_guard lock(mu);
                   faults.clear();
                   reply(response, 200, json{{"cleared", true}});
                   co_return;
                 });
  router->Handle(
      "GET", "/admin/token",
      [this, reply](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        const std::string user(request.Query("user"));
        if (user.empty()) {
          reply(response, 400, json{{"error", "the query parameter \"user\" is missing"}});
          co_return;
        }
        // Issues a tenant-type token without asking for an access key; the project comes straight
        // from the query.
        auto token = IssueToken("spm", user, request.Query("project"));
        if (!token) {
          reply(response, 500, json{{"error", token.error().Text()}});
          co_return;
        }
        reply(response, 200, *token);
        co_return;
      });
  // Changes one record of a table as the core's record update does (a device's configuration,
  // say): body {"project", "table", "id", "data"}; answers the record.
  router->Handle(
      "POST", "/admin/data",
      [this, reply](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        auto body = json::parse(request.Body(), nullptr, false);
        // The object test comes first and also catches a body that did not parse.
        if (!body.is_object() || !body.contains("table") || !body.contains("id")) {
          reply(response, 400, json{{"error", "the body needs \"table\", \"id\" and \"data\""}});
          co_return;
        }
        std::string project = body.value("project", std::string("default"));
        json update = {{"table", body["table"]}, {"id", body["id"]}, {"data", body["data"]}};
        // Uses the store operation that a gRPC Update call reaches, but skips Serve, so the change
        // is not recorded and meets no fault.
        Answer answer = store.Handle("/core.TableDataService/Update", project, update);
        if (!answer.status) {
          reply(response, 404, json{{"error", answer.info + ": " + answer.detail}});
          co_return;
        }
        // A successful answer without a result is sent as JSON null.
        reply(response, 200, answer.result.value_or(json()));
        co_return;
      });
  router->Handle("GET", "/admin/state",
                 [this, reply](http::Request&, http::Response& response) -> asio::awaitable<void> {
                   reply(response, 200, store.Snapshot());
                   co_return;
                 });
}

Result<std::unique_ptr<Sim>> Sim::Start(Options options) {
  json operations_fixture;
  // The "operations" section is taken out before the store sees the fixture. Without it,
  // operations_fixture stays null, which Operations::Create accepts.
  if (options.fixture.is_object() && options.fixture.contains("operations")) {
    operations_fixture = std::move(options.fixture["operations"]);
    options.fixture.erase("operations");
  }
  auto store = Store::Create(std::move(options.fixture));
  if (!store) return Fail(store.error());
  // Its content has moved into the store; this leaves a defined null value in the options that
  // Impl keeps.
  options.fixture = nullptr;
  // Must be settled before the options move into Impl, since Register and InstanceId read it
  // there.
  if (options.instance_id.empty()) options.instance_id = NewUuid();
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*store));
  // The runtime has to be running before Register, which blocks until its calls have completed on
  // it.
  impl->runtime.Start();

  impl->service = std::make_unique<Impl::Service>(impl.get());
  grpc::ServerBuilder builder;
  // BuildAndStart writes the port actually bound to impl->grpc_port. With port 0 in the options
  // the system picks one, and Register needs the real number.
  builder.AddListeningPort(http::JoinHostPort(impl->options.host, impl->options.grpc_port),
                           grpc::InsecureServerCredentials(), &impl->grpc_port);
  builder.RegisterCallbackGenericService(impl->service.get());
  impl->server = builder.BuildAndStart();
  // A port of 0 afterwards means that the address could not be bound.
  if (!impl->server || impl->grpc_port == 0) {
    return Fail(Errorf("platform-sim: cannot listen on {}:{}", impl->options.host,
                       impl->options.grpc_port));
  }

  // A negative port leaves the admin API out; AdminPort then returns -1.
  if (impl->options.admin_port >= 0) {
    impl->router = std::make_unique<http::Router>();
    impl->AddRoutes();
    http::ServerOptions admin_options;
    admin_options.host = impl->options.host;
    admin_options.port = impl->options.admin_port;
    auto admin = http::Server::Create(impl->runtime, admin_options, impl->router->AsHandler());
    if (!admin) return Fail(admin.error());
    impl->admin = std::move(*admin);
    impl->admin->Start();
  }
  if (auto started = impl->StartOperations(std::move(operations_fixture)); !started) {
    return Fail(Errorf("platform-sim: operations service: {}", started.error().Text()));
  }
  // Comes last, so whoever finds the instance in etcd finds servers that already listen.
  if (auto registered = impl->Register(); !registered) {
    return Fail(Errorf("platform-sim: registering in etcd: {}", registered.error().Text()));
  }
  return std::unique_ptr<Sim>(new Sim(std::move(impl)));
}

Sim::Sim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Deregistering comes first, so clients can stop finding the instance before its servers close,
// and because it needs the running runtime. The runtime stops last, as delayed answers wait on its
// timers.
Sim::~Sim() {
  if (auto status = impl_->Deregister(); !status) {
    log::Warn(Ctx().With("module", "platform-sim"), "deregistering: {}", status.error().Text());
  }
  if (impl_->admin) impl_->admin->Stop(std::chrono::milliseconds(500));
  if (impl_->operations_server) impl_->operations_server->Stop(std::chrono::milliseconds(500));
  // Calls still open after one second are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->runtime.Stop();
}

int Sim::GrpcPort() const { return impl_->grpc_port; }
int Sim::AdminPort() const { return impl_->admin ? impl_->admin->Port() : -1; }
int Sim::OperationsPort() const {
  return impl_->operations_server ? impl_->operations_server->Port() : -1;
}
const std::string& Sim::InstanceId() const { return impl_->options.instance_id; }

// Returns copies, so the caller can examine them without the lock while new calls arrive. An empty
// method selects every recorded call.
std::vector<Received> Sim::Calls(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& call : impl_->calls) {
    if (method.empty() || call.method == method) out.push_back(call);
  }
  return out;
}

void Sim::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

void Sim::SetFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Added at the end, so faults already in the list are matched first.
  impl_->faults.push_back(std::move(fault));
}

void Sim::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Applies to tokens issued from now on; those already handed out keep the expiry they were signed
// with.
void Sim::SetTokenTtl(std::chrono::seconds ttl) { impl_->token_ttl = ttl.count(); }

Result<json> Sim::TenantToken(std::string_view user, std::string_view project) {
  return impl_->IssueToken("spm", user, project);
}

json Sim::State() const { return impl_->store.Snapshot(); }

// Takes the instance out of the registry while its servers go on answering.
Status Sim::Deregister() { return impl_->Deregister(); }

Result<json> LoadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("fixture {}: cannot be read", path));
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = json::parse(text.str(), nullptr, false);
  // An empty file is not valid JSON either and is refused here.
  if (fixture.is_discarded()) return Fail(Errorf("fixture {}: not valid JSON", path));
  return fixture;
}

}  // namespace zolvex::platform_sim
