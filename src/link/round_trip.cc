// The seven round trips of Link.

#include <expected>

#include "common/ids.h"
#include "link/envelope.h"
#include "link/link.h"

namespace zolvex::link {
namespace {

// Where an exchange stopped short of a result.
enum class Stop { kNoStream, kBusy, kSend, kGone, kTimeout };
// Pairs the stage with its error because the callers choose their own code and text by stage. For
// kNoStream and kTimeout they ignore `error` and use a fixed text; for the other stages they pass
// it on or build on it.
struct Shortfall {
  Stop stop;
  Error error;
};

// A value means that the driver answered, not that it succeeded: the envelope inside the message
// is still undecoded, and its code may report a failure.
template <StreamKind K>
using Exchanged = std::expected<ResultOf<K>, Shortfall>;

// Why a send, or a request already sent, failed: the queue was full, the stream ended (the process
// is gone: ErrDriverGone), or the write itself failed.
Stop StopOf(const Error& error) {
  // Decides by error code alone. An error with any other code, or with none, such as a plain
  // "closed", counts as a failed send.
  if (error.Code() == kCodeBusy) return Stop::kBusy;
  if (error.Code() == kCodeServiceNotFound) return Stop::kGone;
  return Stop::kSend;
}

// Removes the waiting request on every way out of an exchange.
template <class Msg>
class PendingGuard {
 public:
  PendingGuard(PendingTable<Msg>& table, std::string id) : table_(table), id_(std::move(id)) {}
  // Also runs when the coroutine is destroyed while it is still waiting, so an abandoned exchange
  // leaves no entry in the table.
  ~PendingGuard() { table_.Delete(id_); }
  // A copy would delete the id when the first of the two guards ends, while the exchange may still
  // be waiting under it.
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  // Refers into the Service that owns the table. Exchange holds that Service through its `entry`
  // parameter, which outlives the guard, so the reference stays valid even after the registry has
  // dropped the entry.
  PendingTable<Msg>& table_;
  std::string id_;
};

// Sends `request` on the process's stream of kind K under a fresh request id and waits for the
// result with the same id.
template <StreamKind K>
asio::awaitable<Exchanged<K>> Exchange(Ctx ctx, ServicePtr entry, RequestOf<K> request,
                                       std::chrono::seconds max_wait) {
  // The local pointer keeps this stream for the whole exchange. If another stream replaces it
  // during the wait, Withdraw below still goes to the one that issued the ticket.
  SenderOf<K> stream = entry->Stream<K>();
  if (!stream) co_return std::unexpected(Shortfall{Stop::kNoStream, Error("服务为空")});

  std::string id = NewUuid();
  request.set_request(id);
  PendingTable<ResultOf<K>>& pending = entry->Pending<K>();
  // The slot must be in the table before Send: an answer can arrive before Send returns, and a
  // result whose id is unknown is dropped. The stream pointer lets the table fail this request
  // when that stream ends.
  auto slot = pending.Add(id, stream.get());
  PendingGuard<ResultOf<K>> guard(pending, id);

  // Captures a copy of the slot, so a write that fails after this coroutine has ended still has
  // something valid to set. If the result came first, Set changes nothing.
  auto on_failure = [slot](Error error) { slot.Set(Fail(std::move(error))); };
  auto sent = stream->Send(std::move(request), std::move(on_failure));
  // Braced initializers are evaluated left to right, so StopOf reads the error before it is moved
  // away. Swapping the two fields of Shortfall would make it read a moved-from error.
  if (!sent) co_return std::unexpected(Shortfall{StopOf(sent.error()), std::move(sent.error())});
  // The bound applies only when the caller set no deadline. A caller's own deadline is kept even
  // if it is later than `max_wait`.
  if (!ctx.Deadline()) ctx = ctx.WithTimeout(max_wait);
  auto got = co_await slot.Wait(std::move(ctx));
  // The outer failure means that the wait itself ended, by deadline or by cancellation; both
  // become kTimeout.
  if (!got) {
    stream->Withdraw(*sent);  // nobody waits for it any more: not worth writing
    co_return std::unexpected(Shortfall{Stop::kTimeout, std::move(got.error())});
  }
  // The inner failure was put into the slot by `on_failure` or by the end of the stream. StopOf
  // tells them apart, so a vanished process is reported as kGone and a failed write as kSend.
  if (!*got) co_return std::unexpected(Shortfall{StopOf(got->error()), std::move(got->error())});
  co_return std::move(**got);
}

metrics::RoundTripResult TripResult(Stop stop) {
  switch (stop) {
    case Stop::kBusy:
      return metrics::RoundTripResult::kBusy;
    case Stop::kTimeout:
      return metrics::RoundTripResult::kTimeout;
    case Stop::kNoStream:
    case Stop::kSend:
      return metrics::RoundTripResult::kNotConnected;
  }
  // Reached by kGone, which has no case above: a process that vanished during the exchange is
  // counted as not connected.
  return metrics::RoundTripResult::kNotConnected;
}

// These overloads let the shared code read the envelope text without knowing the message type:
// debug and HTTP proxy answers carry it in `data`, the others in `message`. The reference points
// into the message, which must outlive its use.
const std::string& Payload(const ::driver::SchemaResult& m) { return m.message(); }
const std::string& Payload(const ::driver::StartResult& m) { return m.message(); }
const std::string& Payload(const ::driver::RunResult& m) { return m.message(); }
const std::string& Payload(const ::driver::BatchRunResult& m) { return m.message(); }
const std::string& Payload(const ::driver::Debug& m) { return m.data(); }
const std::string& Payload(const ::driver::HttpProxyResult& m) { return m.data(); }

// The round trip of every kind but schema: coded errors, the envelope's result on success.
template <StreamKind K>
asio::awaitable<Result<nlohmann::json>> CodedRoundTrip(ProjectService& registry,
                                                       std::chrono::seconds max_wait, Ctx ctx,
                                                       const std::string& project_id,
                                                       const std::string& service_id,
                                                       RequestOf<K> request) {
  metrics::RoundTrip trip(static_cast<std::size_t>(K));  // ended here, not connected otherwise
  auto entry = registry.GetServiceById(project_id, service_id);
  if (!entry) co_return Fail(std::move(entry.error()));
  auto answer =
      co_await Exchange<K>(std::move(ctx), std::move(*entry), std::move(request), max_wait);
  if (!answer) {
    trip.End(TripResult(answer.error().stop));
    // Each Stop value returns from this switch. A new value without a case would run on to
    // `*answer`, which holds no message here.
    switch (answer.error().stop) {
      case Stop::kNoStream:
        co_return Fail(FailWithCode(kCodeNoStream, "服务为空"));
      case Stop::kBusy:
      case Stop::kGone:
        // These errors already carry the code the caller should see, for example 130010070 for a
        // full queue; wrapping them in kCodeSend would hide it.
        co_return Fail(std::move(answer.error().error));
      case Stop::kSend:
        co_return Fail(WrapWithCode(answer.error().error, kCodeSend));
      case Stop::kTimeout:
        // The error of the wait is replaced, so a cancelled caller and an expired deadline look
        // the same from outside.
        co_return Fail(FailWithCode(kCodeTimeout, "发送grpc请求响应超时"));
    }
  }
  auto envelope = DecodeEnvelope(Payload(*answer));
  // Recorded before the returns below, so an answer that cannot be decoded counts as a driver
  // error, just like a code other than 200.
  trip.End(envelope && envelope->code == 200 ? metrics::RoundTripResult::kOk
                                             : metrics::RoundTripResult::kDriverError);
  if (!envelope) co_return Fail(WrapWithCode(envelope.error(), kCodeDecode));
  // Only 200 is success. An answer of "null" decodes to code 0 and an empty error, and so ends
  // here as a failure with an empty text.
  if (envelope->code != 200) co_return Fail(FailWithCode(kCodeFailed, envelope->error));
  co_return std::move(envelope->result);
}

}  // namespace

Link::Link(LinkOptions options, const Ctx& parent)
    : options_(options), tasks_("driver link", parent.With("module", "驱动连接")) {
  // A default-constructed LinkOptions supplies the fallback values, so a zero limit means "use the
  // default", not "no limit". Negative durations are replaced as well.
  const LinkOptions defaults;
  if (options_.max_wait <= std::chrono::seconds::zero()) options_.max_wait = defaults.max_wait;
  if (options_.queue_length == 0) options_.queue_length = defaults.queue_length;
  if (options_.queue_bytes == 0) options_.queue_bytes = defaults.queue_bytes;
  if (options_.write_timeout <= std::chrono::milliseconds::zero()) {
    options_.write_timeout = defaults.write_timeout;
  }
  if (options_.admit_limit <= std::chrono::milliseconds::zero()) {
    options_.admit_limit = defaults.admit_limit;
  }
  // The callback reads `registry_` through `this`, so it must not be called once the registry is
  // gone.
  processes_ = metrics::WatchGauge(
      metrics::kDriverProcesses, [this] { return static_cast<double>(registry_.ServiceCount()); });
}

// Waits for the tasks to end while the members they may use still exist. After an explicit Close
// this makes CloseAndWait run a second time.
Link::~Link() { Close(); }

void Link::Close() { tasks_.CloseAndWait(); }

asio::awaitable<Result<std::string>> Link::GrpcSchema(Ctx ctx, SchemaRequest request) {
  metrics::RoundTrip trip(static_cast<std::size_t>(StreamKind::kSchema));
  // Looks up by driver type instead of service id: any process of that type in the project may
  // answer for the schema.
  auto entry = registry_.GetService(ctx, request.project, request.driver);
  if (!entry) co_return Fail(std::move(entry.error()));
  // The schema request has no fields to fill here; Exchange adds the request id.
  auto answer = co_await Exchange<StreamKind::kSchema>(
      ctx, std::move(*entry), ::driver::SchemaRequest(), options_.max_wait);
  if (!answer) {
    trip.End(TripResult(answer.error().stop));
    switch (answer.error().stop) {
      case Stop::kNoStream:
        co_return Fail(Error("服务为空"));
      case Stop::kGone:
        co_return Fail(std::move(answer.error().error));  // coded, like the lookup's error
      case Stop::kBusy:
      case Stop::kSend:
        // A full queue and a failed send share one plain text, so the busy code does not reach the
        // caller here, unlike in CodedRoundTrip.
        co_return Fail(Errorf("请求错误, {}", answer.error().error.Text()));
      case Stop::kTimeout:
        co_return Fail(Error("请求超时"));
    }
  }
  auto envelope = DecodeEnvelope(Payload(*answer));
  trip.End(envelope && envelope->code == 200 ? metrics::RoundTripResult::kOk
                                             : metrics::RoundTripResult::kDriverError);
  if (!envelope) co_return Fail(Errorf("序列化返回值错误, {}", envelope.error().Text()));
  if (envelope->code != 200) co_return Fail(Error(envelope->error));
  // Reading a non-string value as a string would throw. A success without a result is null and
  // ends here too, although the trip above is already recorded as kOk.
  if (!envelope->result.is_string()) co_return Fail(Error("返回数据格式非字符串"));
  co_return envelope->result.get<std::string>();
}

asio::awaitable<Status> Link::GrpcStart(Ctx ctx, StartRequest request) {
  ::driver::StartRequest message;
  message.set_config(std::move(request.config));
  // Only `config` was moved out of `request`, so the ids are intact. They are passed by reference
  // and stay valid because `request` lives in this coroutine's frame until the await is over.
  auto got = co_await CodedRoundTrip<StreamKind::kStart>(registry_, options_.max_wait,
                                                         std::move(ctx), request.project,
                                                         request.service, std::move(message));
  // The driver's result value is dropped; the caller learns only whether the start succeeded.
  if (!got) co_return Fail(std::move(got.error()));
  co_return Status();
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcRun(Ctx ctx, RunRequest request) {
  ::driver::RunRequest message;
  message.set_tableid(std::move(request.table));
  message.set_id(std::move(request.device));
  message.set_serialno(std::move(request.serial));
  message.set_command(std::move(request.payload));
  co_return co_await CodedRoundTrip<StreamKind::kRun>(registry_, options_.max_wait, std::move(ctx),
                                                      request.project, request.service,
                                                      std::move(message));
}

// Fills the same message type as GrpcRun; the stream kind alone makes it a tag write. A process
// with only a run stream therefore fails here with the no-stream error.
asio::awaitable<Result<nlohmann::json>> Link::GrpcWriteTag(Ctx ctx, WriteTagRequest request) {
  ::driver::RunRequest message;
  message.set_tableid(std::move(request.table));
  message.set_id(std::move(request.device));
  message.set_serialno(std::move(request.serial));
  message.set_command(std::move(request.payload));
  co_return co_await CodedRoundTrip<StreamKind::kWriteTag>(registry_, options_.max_wait,
                                                           std::move(ctx), request.project,
                                                           request.service, std::move(message));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcBatchRun(Ctx ctx, BatchRunRequest request) {
  ::driver::BatchRunRequest message;
  message.set_tableid(std::move(request.table));
  // Keeps the order of the devices; an empty list sends a message without ids.
  for (std::string& id : request.devices) message.add_id(std::move(id));
  message.set_serialno(std::move(request.serial));
  message.set_command(std::move(request.payload));
  co_return co_await CodedRoundTrip<StreamKind::kBatchRun>(registry_, options_.max_wait,
                                                           std::move(ctx), request.project,
                                                           request.service, std::move(message));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcDebug(Ctx ctx, DebugRequest request) {
  ::driver::Debug message;
  message.set_data(std::move(request.payload));
  co_return co_await CodedRoundTrip<StreamKind::kDebug>(registry_, options_.max_wait,
                                                        std::move(ctx), request.project,
                                                        request.service, std::move(message));
}

asio::awaitable<Result<nlohmann::json>> Link::GrpcHttpProxy(Ctx ctx, HttpProxyRequest request) {
  ::driver::HttpProxyRequest message;
  message.set_type(std::move(request.type));
  message.set_headers(std::move(request.headers));
  message.set_data(std::move(request.body));
  co_return co_await CodedRoundTrip<StreamKind::kHttpProxy>(registry_, options_.max_wait,
                                                            std::move(ctx), request.project,
                                                            request.service, std::move(message));
}

std::vector<DriverInfo> Link::FindDrivers(const std::string& project_id) {
  return registry_.Drivers(project_id);
}

std::vector<ServiceInfo> Link::FindDriverService(const Ctx& ctx, const std::string& project_id) {
  std::vector<ServiceInfo> out;
  // Hands out identities instead of entries, so callers get no access to the streams or the
  // waiting requests.
  for (const ServicePtr& entry : registry_.DriverServices(ctx, project_id)) {
    out.push_back({entry->Meta()});
  }
  return out;
}

Result<ServiceInfo> Link::GetServiceById(const std::string& project_id,
                                         const std::string& service_id) {
  auto entry = registry_.GetServiceById(project_id, service_id);
  if (!entry) return Fail(std::move(entry.error()));
  return ServiceInfo{(*entry)->Meta()};
}

void Link::AddDriverError(const std::string& project_id, const std::string& service_id,
                          DriverErrorItem error) {
  // Adds to the list of this service in this project; the items stay there until a read takes
  // them.
  errors_.Set(project_id, service_id, std::move(error));
}

}  // namespace zolvex::link
