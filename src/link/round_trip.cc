// The seven round trips of Link.

#include <expected>

#include "common/ids.h"
#include "link/envelope.h"
#include "link/link.h"

namespace zolvex::link {
namespace {

// Where an exchange stopped short of a result.
enum class Stop { kNoStream, kSend, kTimeout };
struct Shortfall {
  Stop stop;
  Error error;
};

template <StreamKind K>
using Exchanged = std::expected<ResultOf<K>, Shortfall>;

// Removes the waiting request on every way out of an exchange.
template <class Msg>
class PendingGuard {
 public:
  PendingGuard(PendingTable<Msg>& table, std::string id) : table_(table), id_(std::move(id)) {}
  ~PendingGuard() { table_.Delete(id_); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  PendingTable<Msg>& table_;
  std::string id_;
};

// Sends `request` on the process's stream of kind K under a fresh request id and waits for the
// result with the same id.
template <StreamKind K>
asio::awaitable<Exchanged<K>> Exchange(Ctx ctx, ServicePtr entry, RequestOf<K> request,
                                       std::chrono::seconds max_wait) {
  SenderOf<K> stream = entry->Stream<K>();
  if (!stream) co_return std::unexpected(Shortfall{Stop::kNoStream, Error("服务为空")});

  std::string id = NewUuid();
  request.set_request(id);
  PendingTable<ResultOf<K>>& pending = entry->Pending<K>();
  auto slot = pending.Add(id);
  PendingGuard<ResultOf<K>> guard(pending, id);

  auto on_failure = [slot](Error error) { slot.Set(Fail(std::move(error))); };
  if (Status sent = stream->Send(std::move(request), std::move(on_failure)); !sent) {
    co_return std::unexpected(Shortfall{Stop::kSend, std::move(sent.error())});
  }
  if (!ctx.Deadline()) ctx = ctx.WithTimeout(max_wait);
  auto got = co_await slot.Wait(std::move(ctx));
  if (!got) co_return std::unexpected(Shortfall{Stop::kTimeout, std::move(got.error())});
  if (!*got) co_return std::unexpected(Shortfall{Stop::kSend, std::move(got->error())});
  co_return std::move(**got);
}

const std::string& Payload(const driver::SchemaResult& m) { return m.message(); }
const std::string& Payload(const driver::StartResult& m) { return m.message(); }
const std::string& Payload(const driver::RunResult& m) { return m.message(); }
const std::string& Payload(const driver::BatchRunResult& m) { return m.message(); }
const std::string& Payload(const driver::Debug& m) { return m.data(); }
const std::string& Payload(const driver::HttpProxyResult& m) { return m.data(); }

// The round trip of every kind but schema: coded errors, the envelope's result on success.
template <StreamKind K>
asio::awaitable<Result<nlohmann::json>> CodedRoundTrip(ProjectService& registry,
                                                       std::chrono::seconds max_wait, Ctx ctx,
                                                       std::string project_id,
                                                       std::string service_id,
                                                       RequestOf<K> request) {
  auto entry = registry.Get(project_id).GetServiceById(service_id);
  if (!entry) co_return Fail(std::move(entry.error()));
  auto answer =
      co_await Exchange<K>(std::move(ctx), std::move(*entry), std::move(request), max_wait);
  if (!answer) {
    switch (answer.error().stop) {
      case Stop::kNoStream:
        co_return Fail(FailWithCode(kCodeNoStream, "服务为空"));
      case Stop::kSend:
        co_return Fail(WrapWithCode(answer.error().error, kCodeSend));
      case Stop::kTimeout:
        co_return Fail(FailWithCode(kCodeTimeout, "发送grpc请求响应超时"));
    }
  }
  auto envelope = DecodeEnvelope(Payload(*answer));
  if (!envelope) co_return Fail(WrapWithCode(envelope.error(), kCodeDecode));
  if (envelope->code != 200) co_return Fail(FailWithCode(kCodeFailed, envelope->error));
  co_return std::move(envelope->result);
}

}  // namespace

Link::Link(LinkOptions options) : options_(options) {
  if (options_.max_wait <= std::chrono::seconds::zero()) options_.max_wait = LinkOptions{}.max_wait;
}

asio::awaitable<Result<std::string>> Link::GrpcSchema(Ctx ctx, std::string project_id,
                                                      std::string driver_id) {
  auto entry = registry_.Get(project_id).GetService(ctx, project_id, driver_id);
  if (!entry) co_return Fail(std::move(entry.error()));
  driver::SchemaRequest request;
  auto answer = co_await Exchange<StreamKind::kSchema>(ctx, std::move(*entry), std::move(request),
                                                       options_.max_wait);
  if (!answer) {
    switch (answer.error().stop) {
      case Stop::kNoStream:
        co_return Fail(Error("服务为空"));
      case Stop::kSend:
        co_return Fail(Errorf("请求错误, {}", answer.error().error.Text()));
      case Stop::kTimeout:
        co_return Fail(Error("请求超时"));
    }
  }
  auto envelope = DecodeEnvelope(Payload(*answer));
  if (!envelope) co_return Fail(Errorf("序列化返回值错误, {}", envelope.error().Text()));
  if (envelope->code != 200) co_return Fail(Error(envelope->error));
  if (!envelope->result.is_string()) co_return Fail(Error("返回数据格式非字符串"));
  co_return envelope->result.get<std::string>();
}

asio::awaitable<Status> Link::GrpcStart(Ctx ctx, std::string project_id, std::string service_id,
                                        std::string config) {
  driver::StartRequest request;
  request.set_config(std::move(config));
  auto got = co_await CodedRoundTrip<StreamKind::kStart>(registry_, options_.max_wait,
                                                         std::move(ctx), std::move(project_id),
                                                         std::move(service_id), std::move(request));
  if (!got) co_return Fail(std::move(got.error()));
  co_return Status();
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcRun(Ctx ctx, std::string project_id,
                                                      std::string service_id, std::string table_id,
                                                      std::string device_id, std::string serial_no,
                                                      std::string command) {
  driver::RunRequest request;
  request.set_tableid(std::move(table_id));
  request.set_id(std::move(device_id));
  request.set_serialno(std::move(serial_no));
  request.set_command(std::move(command));
  co_return co_await CodedRoundTrip<StreamKind::kRun>(registry_, options_.max_wait, std::move(ctx),
                                                      std::move(project_id), std::move(service_id),
                                                      std::move(request));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcWriteTag(
    Ctx ctx, std::string project_id, std::string service_id, std::string table_id,
    std::string device_id, std::string serial_no, std::string command) {
  driver::RunRequest request;
  request.set_tableid(std::move(table_id));
  request.set_id(std::move(device_id));
  request.set_serialno(std::move(serial_no));
  request.set_command(std::move(command));
  co_return co_await CodedRoundTrip<StreamKind::kWriteTag>(
      registry_, options_.max_wait, std::move(ctx), std::move(project_id), std::move(service_id),
      std::move(request));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcBatchRun(
    Ctx ctx, std::string project_id, std::string service_id, std::string table_id,
    std::vector<std::string> device_ids, std::string serial_no, std::string command) {
  driver::BatchRunRequest request;
  request.set_tableid(std::move(table_id));
  for (std::string& id : device_ids) request.add_id(std::move(id));
  request.set_serialno(std::move(serial_no));
  request.set_command(std::move(command));
  co_return co_await CodedRoundTrip<StreamKind::kBatchRun>(
      registry_, options_.max_wait, std::move(ctx), std::move(project_id), std::move(service_id),
      std::move(request));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcDebug(Ctx ctx, std::string project_id,
                                                        std::string service_id, std::string data) {
  driver::Debug request;
  request.set_data(std::move(data));
  co_return co_await CodedRoundTrip<StreamKind::kDebug>(registry_, options_.max_wait,
                                                        std::move(ctx), std::move(project_id),
                                                        std::move(service_id), std::move(request));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcHttpProxy(Ctx ctx, std::string project_id,
                                                            std::string service_id,
                                                            std::string type, std::string headers,
                                                            std::string data) {
  driver::HttpProxyRequest request;
  request.set_type(std::move(type));
  request.set_headers(std::move(headers));
  request.set_data(std::move(data));
  co_return co_await CodedRoundTrip<StreamKind::kHttpProxy>(
      registry_, options_.max_wait, std::move(ctx), std::move(project_id), std::move(service_id),
      std::move(request));
}

std::vector<Driver> Link::FindDrivers(const std::string& project_id) {
  return registry_.Get(project_id).Drivers(project_id);
}

std::vector<ServicePtr> Link::FindDriverService(const Ctx& ctx, const std::string& project_id) {
  return registry_.Get(project_id).DriverServices(ctx, project_id);
}

}  // namespace zolvex::link
