/*
 * Carries platform operations over gRPC. A typical operation checks its arguments, fills a
 * protobuf request and goes through Operation, which calls Send and then unpacks the api.Response.
 * Send opens the service's connection on first use, adds the project header and the token, picks a
 * channel and makes the call. Fetching a token goes through Send again while token_mu_ is held, so
 * CarriesToken has to be false for the two GetToken methods, or the fetch would wait for itself.
 * Run bypasses Operation because the engine answers with a different message.
 */
#include "platform/client_impl.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "api/api.pb.h"
#include "common/json.h"
#include "common/unavailable.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "platform/core.pb.h"
#include "platform/engine.pb.h"
#include "platform/settings.h"

namespace zolvex::platform {
namespace {

// gRPC metadata keys must be lower case, so both names have to stay that way.
constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kAuthorization = "authorization";

// The client's errors carry a message only: no HTTP status, no application code.
Error MessageError(std::string text) {
  return NewResponseWithFieldText(0, {}, 0, NoData(), std::move(text));
}

// An answer with `status` false: the message is `info`, the text "响应不成功, <detail>".
Error FailedAnswer(const ::api::Response& answer) {
  Error cause("响应不成功, " + answer.detail());
  return WrapResponseWithFieldText(&cause, 0, {}, 0, NoData(), answer.info());
}

// JSON text of an argument; nullopt when it cannot be written (a non-finite number, binary).
Result<std::string> ToJson(const nlohmann::json& value) { return EncodeJson(value); }

// Zero means unset and takes the default; another value passes through unchanged. The unit is
// seconds, as Send wraps the result in std::chrono::seconds.
int ConnectionTimeout(const config::APIConfig& api) {
  return api.Timeout == 0 ? kConnectionTimeout : api.Timeout;
}

// The reconnect back-off of the platform channels, with the defaults for unset values.
Reconnect ReconnectOf(const ClientOptions& options) {
  // A default-constructed ClientOptions supplies the fallback values, so the defaults are written
  // down in one place only.
  const ClientOptions defaults;
  Reconnect out = options.reconnect;
  // Zero and negative delays both count as unset.
  if (out.initial <= std::chrono::milliseconds::zero()) out.initial = defaults.reconnect.initial;
  if (out.max <= std::chrono::milliseconds::zero()) out.max = defaults.reconnect.max;
  // Keeps max from falling below initial, whichever of them was configured: initial 5000 ms with
  // max 1000 ms gives max 5000 ms.
  out.max = std::max(out.max, out.initial);
  return out;
}

// Same rule as ConnectionTimeout: zero takes the default. The unit is MiB, which MakeChannel turns
// into bytes.
int ConnectionLimit(const config::APIConfig& api) {
  return api.Limit == 0 ? kDefaultLimit : api.Limit;
}

// A platform service that cannot be reached (no instance registered, the connection refused or
// lost): 503 with the platform's code, the service named; the text stays the client's own.
Error PlatformDown(std::string_view service, std::string text) {
  return Unavailable(kCodePlatformUnavailable, fmt::format("平台服务不可用: {}", service),
                     MessageError(std::move(text)));
}

// Builds an insecure (plaintext) channel to one address. The channel connects lazily, so an
// unreachable address shows up in the first call's status and not here.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& address, int limit_mib,
                                           const Reconnect& reconnect) {
  grpc::ChannelArguments args;
  // The byte limit is an int. 2047 MiB is 2146435072 bytes and still fits, while 2048 MiB would be
  // 2147483648, one more than INT_MAX, so larger limits are clamped before the multiplication can
  // overflow.
  const int bytes = limit_mib > 2047 ? INT_MAX : limit_mib * 1024 * 1024;
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  // gRPC's default back-off grows to two minutes, so a platform service that returns after an
  // outage would be tried again only that much later; calls meanwhile fail at once (UNAVAILABLE).
  const int initial = static_cast<int>(reconnect.initial.count());
  // ReconnectOf has already made both delays positive and ordered, so they are passed on here
  // without another check.
  const int most = static_cast<int>(reconnect.max.count());
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, initial);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, most);
  // Despite its name, the least time one connection attempt is given (20 s by default): not the
  // spacing of attempts, which the back-off above sets. A refused connection fails at once; a
  // handshake gets 2 s, so a platform that stalled is tried again soon after.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, std::max(most, 2000));
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

// ---- ServiceConnection --------------------------------------------------------------------------

ServiceConnection::ServiceConnection(std::string name, etcd::Client& etcd,
                                     const config::APIConfig& api, const ClientOptions& options)
    : name_(std::move(name)), etcd_(etcd), api_(api), options_(options) {}

// Close may already have run through ClientImpl::Close; repeating it is harmless, since it only
// clears a null pointer again.
ServiceConnection::~ServiceConnection() { Close(); }

// Opens the connection once and hands out a raw pointer that this object keeps owning. The pointer
// is valid until Close, so callers use it for the call at hand and do not store it. A failed
// attempt leaves no state behind, and the next call tries again from the start.
asio::awaitable<Result<Discovery*>> ServiceConnection::Get(Ctx ctx) {
  // Fast path without the lock: once the connection is open, calls do not queue on open_mu_.
  if (auto* open = opened_.load()) co_return open;
  auto guard = co_await open_mu_.Lock(ctx);
  // The wait for the lock can itself fail; that error goes out as it is, without the "grpc.Dial
  // error" prefix.
  if (!guard) co_return Fail(std::move(guard.error()));
  // Second check, now under the lock: callers that waited while another one opened the connection
  // find it here and do not open a second one.
  if (discovery_) co_return discovery_.get();

  const Ctx log_ctx = ctx.With("module", "platform");
  // The settings hold AK and SK, so both log lines print the masked text and not the raw values.
  log::Info(log_ctx, "{} grpc client cc, {}", name_, MaskedText(api_));
  // Works on a copy: api_ is a const reference to settings shared by the four connections, while
  // the filter computed below belongs to this service alone.
  config::APIConfig settings = api_;
  settings.Timeout = ConnectionTimeout(api_);
  settings.Limit = ConnectionLimit(api_);
  settings.Metadata = FilterFor(api_, name_);
  log::Info(log_ctx, "grpc create conn,serviceName: {} config: {}", name_, MaskedText(settings));

  registry::DiscoveryOptions discovery_options;
  discovery_options.root = options_.registry_root;
  discovery_options.service = name_;
  discovery_options.filter = settings.Metadata;
  discovery_options.debug = api_.Debug;
  discovery_options.etcd_timeout = options_.etcd_timeout;
  const int limit = settings.Limit;
  const Reconnect reconnect = ReconnectOf(options_);
  // The channel factory captures the limit and the back-off by value, so it does not depend on
  // this coroutine's frame, which is gone once Get returns.
  auto discovery = std::make_unique<Discovery>(etcd_, discovery_options,
                                               [limit, reconnect](const std::string& address) {
                                                 return MakeChannel(address, limit, reconnect);
                                               });
  auto started = co_await discovery->Start(ctx);
  // The unfinished Discovery is still owned by the local pointer and is destroyed on this return;
  // discovery_ and opened_ stay null.
  if (!started) co_return Fail(Errorf("grpc.Dial error: {}", started.error().Text()));
  // Ownership moves first and the pointer is published second, so a reader on the fast path sees
  // only a Discovery that has started and has an owner.
  discovery_ = std::move(discovery);
  opened_.store(discovery_.get());
  co_return discovery_.get();
}

// Reads the published pointer without the lock. Before the first successful Get and after Close
// the list is empty.
std::vector<std::string> ServiceConnection::Addresses() const {
  auto* open = opened_.load();
  return open == nullptr ? std::vector<std::string>{} : open->Addresses();
}

// Clears the published pointer before destroying the object, so that a later fast-path read finds
// null and not a dead Discovery. Pointers that Get returned earlier die here, so no call may still
// be using one. A Get after Close opens a new connection.
void ServiceConnection::Close() {
  opened_.store(nullptr);
  discovery_.reset();
}

// ---- ClientImpl ---------------------------------------------------------------------------------

ClientImpl::ClientImpl(etcd::Client& etcd, config::APIConfig api, ClientOptions options)
    : etcd_(etcd), api_(std::move(api)), options_(std::move(options)) {
  // Only the objects are created here; nothing connects until a call needs the service. They keep
  // references to the members api_ and options_, not to the constructor's parameters, which have
  // been moved from. A new service name has to be added to this list, or Connection aborts on it.
  for (auto name : {kCoreService, kTenantService, kFlowService, kEngineService}) {
    connections_.push_back(
        std::make_unique<ServiceConnection>(std::string(name), etcd_, api_, options_));
  }
}

ClientImpl::~ClientImpl() { Close(); }

void ClientImpl::Close() {
  for (auto& connection : connections_) connection->Close();
}

// A linear search is enough for four entries. The list is filled in the constructor and not
// changed afterwards, so lookups need no lock and the returned reference stays valid as long as
// the client.
ServiceConnection& ClientImpl::Connection(std::string_view service) {
  for (auto& connection : connections_) {
    if (connection->Name() == service) return *connection;
  }
  // Only the four names above are ever asked for.
  std::abort();
}

bool ClientImpl::Opened(std::string_view service) const {
  for (const auto& connection : connections_) {
    if (connection->Name() == service) return connection->Opened();
  }
  // An unknown name counts as not opened here, whereas Connection aborts on it.
  return false;
}

std::vector<std::string> ClientImpl::Addresses(std::string_view service) const {
  for (const auto& connection : connections_) {
    if (connection->Name() == service) return connection->Addresses();
  }
  // As in Opened, an unknown name is no error: it gives an empty list, the same as a service not
  // yet opened.
  return {};
}

// Unix time in whole seconds, the unit expires_at_ is compared in. A clock set in the options
// takes precedence, which lets the expiry be driven without waiting.
std::int64_t ClientImpl::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One remote call from connection to raw reply bytes. The request, the service name and the texts
// are taken by reference or view and used after suspension points, so the caller must await Send
// directly and keep them alive until it finishes. The open lock is already released when the token
// is requested, so the token fetch can open a connection of its own.
asio::awaitable<Result<grpc::ByteBuffer>> ClientImpl::Send(Ctx ctx, std::string_view service,
                                                           std::string method,
                                                           const google::protobuf::Message& request,
                                                           std::optional<std::string> project,
                                                           const Texts& texts) {
  auto discovery = co_await Connection(service).Get(ctx);
  if (!discovery) {
    co_return Fail(MessageError(fmt::format("{}{}", texts.connection, discovery.error().Text())));
  }
  Metadata metadata;
  // An absent project sends no header at all, while a present but empty one sends the header with
  // an empty value.
  if (project) metadata.emplace_back(kProjectHeader, *project);
  if (CarriesToken(method)) {
    // A token failure ends the call before anything is sent to the service, and its error keeps
    // the token texts instead of getting this call's prefix.
    auto token = co_await GetToken(ctx);
    if (!token) co_return Fail(token.error());
    metadata.emplace_back(kAuthorization, *token);
  }
  // Picked after the wait for the token, so the choice is made right before the call and not from
  // addresses that may have changed meanwhile.
  auto channel = (*discovery)->Pick();
  if (!channel) {
    // Having no channel is dressed up as an UNAVAILABLE status, so it reads the same as a call
    // that found the service down and gets the same 503.
    co_return Fail(
        PlatformDown(service, fmt::format("{}{}", texts.transport,
                                          StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                                  channel.error().Text())))));
  }
  // Must be taken before method is moved into the call. "/core.UserService/Get" gives "Get";
  // without a slash, npos + 1 wraps to 0 and the whole name is used.
  std::string short_method = method.substr(method.rfind('/') + 1);
  // Started after the connection and the token are ready, so the measured time leaves out both.
  // The timeout below likewise covers this call alone; a token fetch before it has its own.
  metrics::Stopwatch watch;
  auto reply =
      co_await UnaryCall(*channel, std::move(method), Serialize(request), std::move(metadata),
                         std::chrono::seconds(ConnectionTimeout(api_)), ctx);
  // Recorded before the status is examined, so failed calls are counted too. Calls that stopped
  // earlier, for lack of a connection, token or channel, are not.
  metrics::PlatformCall(service, short_method, reply.status.ok(), watch.Seconds());
  // Has to come before the general check below, which would turn an unreachable service into a
  // plain message error without the 503.
  if (reply.status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    co_return Fail(
        PlatformDown(service, fmt::format("{}{}", texts.transport, StatusText(reply.status))));
  }
  if (!reply.status.ok()) {
    co_return Fail(MessageError(fmt::format("{}{}", texts.transport, StatusText(reply.status))));
  }
  co_return std::move(reply.response);
}

// The answer is returned whole, with its result still in place after the sink has seen it, so
// callers can take the result text or the count from it.
asio::awaitable<Result<::api::Response>> ClientImpl::Operation(
    Ctx ctx, std::string_view service, std::string method, const google::protobuf::Message& request,
    std::string project_id, ResultSink sink) {
  static constexpr Texts kTexts{"获取客户端错误,", "请求错误, "};
  auto bytes =
      co_await Send(ctx, service, std::move(method), request, ProjectHeader(project_id), kTexts);
  if (!bytes) co_return Fail(bytes.error());
  ::api::Response answer;
  // A gRPC success only says that bytes arrived; they must also parse as the expected message.
  if (!Parse(*bytes, answer)) {
    co_return Fail(MessageError("请求错误, the answer is not an api.Response"));
  }
  // Checked before the sink runs, so the result of an unsuccessful answer never reaches the
  // caller's decoder.
  if (!answer.status()) co_return Fail(FailedAnswer(answer));
  // An empty result skips the sink without an error, so the caller's target stays as it was before
  // the call.
  if (sink && !answer.result().empty()) {
    if (auto decoded = sink(answer.result()); !decoded) {
      co_return Fail(MessageError("解析请求结果错误, " + decoded.error().Text()));
    }
  }
  co_return answer;
}

// ---- Token --------------------------------------------------------------------------------------

asio::awaitable<Result<std::string>> ClientImpl::GetToken(Ctx ctx) {
  // One caller at a time: the others wait here while one renews, then find its token.
  auto guard = co_await token_mu_.Lock(ctx);
  if (!guard) co_return Fail(std::move(guard.error()));
  // The comparison is strict: with expires_at_ 1000, a call at 999 reuses the token and one at
  // 1000 fetches a new one.
  if (has_token_ && Now() < expires_at_) co_return token_;
  co_return co_await FetchToken(ctx);
}

// Runs with token_mu_ held by GetToken, which is what allows it to write the cached token. The
// cache changes only after the whole answer has been read, so a failure on the way leaves the
// earlier values in place.
asio::awaitable<Result<std::string>> ClientImpl::FetchToken(Ctx ctx) {
  std::string_view service;
  std::string method;
  std::optional<std::string> project;
  // The kind of key decides which service issues the token. Only the project kind sends a project
  // header, with the configured ProjectId and not the one of the call that needs the token.
  if (api_.Type == "tenant") {
    service = kTenantService;
    method = "/spm.UserService/GetToken";
  } else if (api_.Type == "project") {
    service = kCoreService;
    method = "/core.AppService/GetToken";
    project = api_.ProjectId;
  } else {
    // Any other type fails here, before a connection is opened.
    co_return Fail(MessageError("未知ak、sk类型"));
  }
  ::api::TokenRequest request;
  request.set_ak(api_.AK);
  request.set_sk(api_.SK);
  static constexpr Texts kTexts{"获取token客户端错误,", "请求token错误, "};
  auto bytes = co_await Send(ctx, service, std::move(method), request, project, kTexts);
  if (!bytes) co_return Fail(bytes.error());
  ::api::Response answer;
  if (!Parse(*bytes, answer)) {
    co_return Fail(MessageError("请求token错误, the answer is not an api.Response"));
  }
  // Unlike FailedAnswer, this puts info and detail together in one message.
  if (!answer.status()) {
    co_return Fail(
        MessageError(fmt::format("响应token不成功, {} {}", answer.info(), answer.detail())));
  }
  std::string access_token;
  std::int64_t expires_at = 0;
  // The parser and the accessors throw on malformed text, a missing accessToken or a wrong type;
  // the catch turns these into an ordinary error result.
  try {
    const auto token = nlohmann::json::parse(answer.result());
    access_token = token.at("accessToken").get<std::string>();
    // Without expiresAt the value is 0, which Now() has always passed on a normal clock, so such a
    // token serves the current call and the next one fetches again.
    expires_at = token.value("expiresAt", std::int64_t{0});
  } catch (const nlohmann::json::exception& e) {
    co_return Fail(MessageError(fmt::format("解析 token 请求结果错误, {}", e.what())));
  }
  token_ = std::move(access_token);
  expires_at_ = expires_at;
  has_token_ = true;
  co_return token_;
}

// ---- core.TableSchemaService --------------------------------------------------------------------

asio::awaitable<Result<std::string>> ClientImpl::GetTableSchema(Ctx ctx, std::string project_id,
                                                                std::string id, ResultSink result) {
  // Refused locally, before any connection or token is needed. The other operations check their
  // required arguments in the same way.
  if (id.empty()) co_return Fail(MessageError("id为空"));
  ::api::GetOrDeleteRequest request;
  request.set_id(std::move(id));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableSchemaService/Get", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  // The raw result text is returned even when a sink has decoded it; moving it out of the local
  // answer avoids copying a large schema.
  co_return std::move(*answer->mutable_result());
}

asio::awaitable<Status> ClientImpl::FindTableCommandById(Ctx ctx, std::string project_id,
                                                         std::string id, ResultSink result) {
  if (id.empty()) co_return Fail(MessageError("id为空"));
  ::api::GetOrDeleteRequest request;
  request.set_id(std::move(id));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableSchemaService/FindCommandByID",
                                   request, std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  // The result reaches the caller through the sink only; without one it is dropped and just
  // success or failure remains.
  co_return Status{};
}

asio::awaitable<Status> ClientImpl::QueryTableSchemaDeviceByDriverAndGroup(Ctx ctx,
                                                                           std::string project_id,
                                                                           std::string driver_id,
                                                                           std::string group_id,
                                                                           ResultSink result) {
  // Only the group is required; the driver id is sent as given, even when empty.
  if (group_id.empty()) co_return Fail(MessageError("实例组ID为空"));
  ::core::GetDeviceRequest request;
  request.set_driver(std::move(driver_id));
  request.set_group(std::move(group_id));
  auto answer =
      co_await Operation(ctx, kCoreService, "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
                         request, std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

asio::awaitable<Status> ClientImpl::QueryOnlyTableSchemaDeviceByDriverAndGroup(
    Ctx ctx, std::string project_id, std::string driver_id, std::string group_id,
    ResultSink result) {
  if (group_id.empty()) co_return Fail(MessageError("实例组ID为空"));
  ::core::GetDeviceRequest request;
  request.set_driver(std::move(driver_id));
  request.set_group(std::move(group_id));
  // Takes the same request message as the method above, so the remote method name alone makes the
  // difference.
  auto answer = co_await Operation(ctx, kCoreService,
                                   "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
                                   request, std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

asio::awaitable<Status> ClientImpl::FindDevice(Ctx ctx, std::string project_id,
                                               std::string driver_id, std::string group_id,
                                               std::string table_id, std::string device_id,
                                               ResultSink result) {
  // Group and device are both required, and the group is reported first when both are empty.
  // Driver and table are passed on unchecked.
  if (group_id.empty()) co_return Fail(MessageError("实例组ID为空"));
  if (device_id.empty()) co_return Fail(MessageError("设备ID为空"));
  ::core::GetDataDeviceRequest request;
  request.set_driver(std::move(driver_id));
  request.set_group(std::move(group_id));
  request.set_table(std::move(table_id));
  request.set_id(std::move(device_id));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableSchemaService/FindDevice",
                                   request, std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

// ---- core.TableDataService ----------------------------------------------------------------------

asio::awaitable<Result<std::int64_t>> ClientImpl::QueryTableData(Ctx ctx, std::string project_id,
                                                                 std::string table_id,
                                                                 nlohmann::json query,
                                                                 ResultSink result) {
  if (table_id.empty()) co_return Fail(MessageError("表为空"));
  auto text = ToJson(query);
  // A query that cannot be written as JSON fails here with the encoder's reason, and nothing is
  // sent.
  if (!text) co_return Fail(MessageError("序列化查询参数为空, " + text.error().Text()));
  ::core::QueryDataRequest request;
  request.set_table(std::move(table_id));
  request.set_query(std::move(*text));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableDataService/Query", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  // The rows go to the sink; the number returned is the count field of the answer, not a tally of
  // the decoded rows.
  co_return answer->count();
}

asio::awaitable<Status> ClientImpl::QueryTableDataByTableId(Ctx ctx, std::string project_id,
                                                            std::string table_id,
                                                            nlohmann::json query,
                                                            ResultSink result) {
  if (table_id.empty()) co_return Fail(MessageError("记录id为空"));
  auto text = ToJson(query);
  if (!text) co_return Fail(MessageError("序列化查询参数为空, " + text.error().Text()));
  ::core::QueryDataRequest request;
  request.set_table(std::move(table_id));
  request.set_query(std::move(*text));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableDataService/QueryByTableId",
                                   request, std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  // The answer's count is not passed on here, in contrast to QueryTableData.
  co_return Status{};
}

asio::awaitable<Result<std::string>> ClientImpl::GetTableData(Ctx ctx, std::string project_id,
                                                              std::string table_id, std::string id,
                                                              ResultSink result) {
  if (table_id.empty()) co_return Fail(MessageError("表为空"));
  if (id.empty()) co_return Fail(MessageError("id为空"));
  ::core::GetOrDeleteDataRequest request;
  request.set_table(std::move(table_id));
  request.set_id(std::move(id));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableDataService/Get", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return std::move(*answer->mutable_result());
}

asio::awaitable<Status> ClientImpl::FindTableDataCommandById(Ctx ctx, std::string project_id,
                                                             std::string table_id, std::string id,
                                                             ResultSink result) {
  // One message covers both arguments, so it does not tell which of them was empty.
  if (table_id.empty() || id.empty()) co_return Fail(MessageError("表或记录id为空"));
  ::core::GetOrDeleteDataRequest request;
  request.set_table(std::move(table_id));
  request.set_id(std::move(id));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableDataService/FindCommandByID",
                                   request, std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

asio::awaitable<Status> ClientImpl::UpdateTableData(Ctx ctx, std::string project_id,
                                                    std::string table_id, std::string id,
                                                    nlohmann::json changes, ResultSink result) {
  if (table_id.empty()) co_return Fail(MessageError("表为空"));
  // A default-constructed json value is null, so forgotten data is caught here. An empty object is
  // not null and goes through.
  if (changes.is_null()) co_return Fail(MessageError("更新数据为空"));
  if (id.empty()) co_return Fail(MessageError("id为空"));
  auto text = ToJson(changes);
  // The encoder's reason is left out of this message, unlike in the query operations.
  if (!text) co_return Fail(MessageError("marshal 更新数据为空"));
  ::core::UpdateDataRequest request;
  request.set_table(std::move(table_id));
  request.set_id(std::move(id));
  request.set_data(std::move(*text));
  auto answer = co_await Operation(ctx, kCoreService, "/core.TableDataService/Update", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

// ---- core.UserService, core.LogService ----------------------------------------------------------

asio::awaitable<Result<std::string>> ClientImpl::GetUser(Ctx ctx, std::string project_id,
                                                         std::string id, ResultSink result) {
  if (id.empty()) co_return Fail(MessageError("id为空"));
  ::api::GetOrDeleteRequest request;
  request.set_id(std::move(id));
  auto answer = co_await Operation(ctx, kCoreService, "/core.UserService/Get", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return std::move(*answer->mutable_result());
}

asio::awaitable<Status> ClientImpl::QueryUser(Ctx ctx, std::string project_id, nlohmann::json query,
                                              ResultSink result) {
  // A query has no required part, so the only local failure is one of encoding.
  auto text = ToJson(query);
  if (!text) co_return Fail(MessageError("序列化查询参数为空, " + text.error().Text()));
  ::api::QueryRequest request;
  request.set_query(std::move(*text));
  auto answer = co_await Operation(ctx, kCoreService, "/core.UserService/Query", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

asio::awaitable<Status> ClientImpl::CreateLog(Ctx ctx, std::string project_id,
                                              nlohmann::json record, ResultSink result) {
  // Null is refused before encoding, since it could be written as valid JSON and would be sent as
  // a record.
  if (record.is_null()) co_return Fail(MessageError("插入数据为空"));
  auto text = ToJson(record);
  if (!text) co_return Fail(MessageError("marshal 插入数据为空"));
  ::api::CreateRequest request;
  request.set_data(std::move(*text));
  auto answer = co_await Operation(ctx, kCoreService, "/core.LogService/Create", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

// ---- flow.FlowService, engine.EngineService -----------------------------------------------------

asio::awaitable<Result<std::int64_t>> ClientImpl::QueryFlow(Ctx ctx, std::string project_id,
                                                            nlohmann::json query,
                                                            ResultSink result) {
  auto text = ToJson(query);
  if (!text) co_return Fail(MessageError("序列化查询参数为空, " + text.error().Text()));
  ::api::QueryRequest request;
  request.set_query(std::move(*text));
  auto answer = co_await Operation(ctx, kFlowService, "/flow.FlowService/Query", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  // As in QueryTableData, the count comes from the answer while the flows themselves go to the
  // sink.
  co_return answer->count();
}

asio::awaitable<Status> ClientImpl::UpdateFlow(Ctx ctx, std::string project_id, std::string id,
                                               nlohmann::json changes, ResultSink result) {
  // The id is checked before the changes are encoded, so a call wrong in both reports the id.
  if (id.empty()) co_return Fail(MessageError("id为空"));
  auto text = ToJson(changes);
  if (!text) co_return Fail(MessageError("序列化更新数据为空"));
  ::api::UpdateRequest request;
  request.set_id(std::move(id));
  request.set_data(std::move(*text));
  auto answer = co_await Operation(ctx, kFlowService, "/flow.FlowService/Update", request,
                                   std::move(project_id), std::move(result));
  if (!answer) co_return Fail(answer.error());
  co_return Status{};
}

asio::awaitable<Result<std::string>> ClientImpl::Run(Ctx ctx, std::string project_id,
                                                     std::string config, std::string element,
                                                     nlohmann::json variables) {
  auto text = ToJson(variables);
  if (!text) co_return Fail(MessageError("序列化变量错误," + text.error().Text()));
  ::engine::RunRequest request;
  // Copied and not moved, because the same id is needed again below for the request header.
  request.set_projectid(project_id);
  request.set_config(std::move(config));
  request.set_element(std::move(element));
  request.set_variables(std::move(*text));
  static constexpr Texts kTexts{"获取客户端错误,", "流程执行错误,"};
  // The flow engine gets the project as given, also when empty.
  auto bytes = co_await Send(ctx, kEngineService, "/engine.EngineService/Run", request,
                             std::move(project_id), kTexts);
  if (!bytes) co_return Fail(bytes.error());
  ::engine::RunResponse answer;
  // An engine.RunResponse is parsed here, so the status check and the sink of Operation have no
  // counterpart: a call that succeeds and parses counts as success.
  if (!Parse(*bytes, answer)) {
    co_return Fail(MessageError("流程执行错误,the answer is not an engine.RunResponse"));
  }
  co_return answer.job();
}

}  // namespace zolvex::platform
