/*
 * Plays a driver process towards the service over gRPC's callback API. SimDriver opens one
 * SimStream per configured kind; a request read there goes to SimDriver::OnRequest, which picks
 * the answer rule, records the request and sends an envelope back through the same kind's stream.
 * Each stream has a mutex for its write queue and closing state, and the driver has another for
 * its records and count of ended streams. Unary calls for heartbeats, events and command logs run
 * beside the streams, and Lost combines stream statuses with heartbeat answers to tell whether the
 * process must connect again. A driver's streams call back into it, so its destructor closes them
 * and waits.
 */
#include "link/testing/sim_driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <deque>
#include <nlohmann/json.hpp>

#include "link/envelope.h"

namespace zolvex::link::testing {
namespace {

using Stub = driver::DriverService::Stub;

// Binds the reactor to the method of its kind; nothing is sent until StartCall. The branches must
// be `if constexpr`, because the reactor's message types fit only some of the methods. Run and tag
// write share their types, so there the kind alone decides.
template <StreamKind K>
void StartCallOf(Stub& stub, grpc::ClientContext* context,
                 grpc::ClientBidiReactor<ResultOf<K>, RequestOf<K>>* reactor) {
  auto* async = stub.async();
  if constexpr (K == StreamKind::kSchema) async->SchemaStream(context, reactor);
  if constexpr (K == StreamKind::kStart) async->StartStream(context, reactor);
  if constexpr (K == StreamKind::kRun) async->RunStream(context, reactor);
  if constexpr (K == StreamKind::kWriteTag) async->WriteTagStream(context, reactor);
  if constexpr (K == StreamKind::kBatchRun) async->BatchRunStream(context, reactor);
  if constexpr (K == StreamKind::kDebug) async->DebugStream(context, reactor);
  if constexpr (K == StreamKind::kHttpProxy) async->HttpProxyStream(context, reactor);
}

// The overloads give every request type one payload text for printing, recording and echoing. A
// schema request has none, and RunRequest serves both runs and tag writes.
std::string PayloadOf(const driver::SchemaRequest&) { return {}; }
std::string PayloadOf(const driver::StartRequest& m) { return m.config(); }
std::string PayloadOf(const driver::RunRequest& m) { return m.command(); }
std::string PayloadOf(const driver::BatchRunRequest& m) { return m.command(); }
std::string PayloadOf(const driver::Debug& m) { return m.data(); }
std::string PayloadOf(const driver::HttpProxyRequest& m) { return m.data(); }

// A received request; of a run, tag write or batch run with its target and serial number (the
// number that status lines name).
template <StreamKind K, class M>
Received ReceivedOf(const M& m) {
  Received out{.kind = K, .request_id = m.request(), .payload = PayloadOf(m)};
  // Tests at compile time whether the message has a serial number. For other messages table,
  // devices and serial stay empty, and OnRequest takes an empty serial as the sign that there is
  // no target to print and no command log to send.
  if constexpr (requires { m.serialno(); }) {
    out.table_id = m.tableid();
    out.serial = m.serialno();
    // A batch run names a list of devices, the other two a single one; both end up in the same
    // list.
    if constexpr (K == StreamKind::kBatchRun) {
      out.device_ids.assign(m.id().begin(), m.id().end());
    } else {
      out.device_ids.push_back(m.id());
    }
  }
  if constexpr (K == StreamKind::kHttpProxy) out.headers = m.headers();
  return out;
}

// The answer envelope travels in `message` for most results, but in `data` for debug and HTTP
// proxy. The overloads hide that from SimStream::Send.
void SetEnvelope(driver::SchemaResult& m, std::string e) { m.set_message(std::move(e)); }
void SetEnvelope(driver::StartResult& m, std::string e) { m.set_message(std::move(e)); }
void SetEnvelope(driver::RunResult& m, std::string e) { m.set_message(std::move(e)); }
void SetEnvelope(driver::BatchRunResult& m, std::string e) { m.set_message(std::move(e)); }
void SetEnvelope(driver::Debug& m, std::string e) { m.set_data(std::move(e)); }
void SetEnvelope(driver::HttpProxyResult& m, std::string e) { m.set_data(std::move(e)); }

// gRPC allows only printable ASCII in the value of such a metadata key, while a driver name may be
// Chinese text, hence the hex form. It has to be added before the call starts.
void AddIdentity(grpc::ClientContext& context, const MetaData& meta) {
  context.AddMetadata("projectid", HexText(meta.project_id));
  context.AddMetadata("driverid", HexText(meta.driver_id));
  context.AddMetadata("drivername", HexText(meta.driver_name));
  context.AddMetadata("serviceid", HexText(meta.service_id));
}

}  // namespace

// Hides the message types of a stream, so that SimDriver can keep streams of all kinds in one list
// and pick them by Kind().
class SimDriver::StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual StreamKind Kind() const = 0;
  // Success means that the answer was queued, not that it reached the service.
  virtual Status Send(std::string request_id, std::string envelope) = 0;
  virtual void WritesDone() = 0;
  virtual void Cancel() = 0;
  virtual bool Done() = 0;
  // Returns false when the limit passes before the stream has ended.
  virtual bool WaitDone(std::chrono::milliseconds limit) = 0;
  // Meaningful only once Done() is true; until then it is a default status, which reads as OK.
  virtual grpc::Status FinalStatus() = 0;
};

namespace {

// One stream of the simulated process. A hold keeps the call alive while answers may still be
// written from outside the reactions; it is released once the service has ended the stream and no
// write is in flight.
template <StreamKind K>
class SimStream final : public SimDriver::StreamBase,
                        public grpc::ClientBidiReactor<ResultOf<K>, RequestOf<K>> {
 public:
  using Out = ResultOf<K>;
  using In = RequestOf<K>;
  using OnRequestFn = std::function<void(Received)>;

  // Without `read` the stream never reads what the service sends (a driver that has stopped
  // reading): the service's writes back up once the transport's window is full.
  SimStream(Stub& stub, const MetaData& meta, OnRequestFn on_request, std::function<void()> on_done,
            bool read = true)
      : on_request_(std::move(on_request)), on_done_(std::move(on_done)) {
    AddIdentity(context_, meta);
    StartCallOf<K>(stub, &context_, this);
    // Answers are also started from timers and callers outside the reactions. Without a hold gRPC
    // could finish the call, and run OnDone, while such a write is being started.
    this->AddHold();
    if (read) this->StartRead(&in_);
    // Comes last: reactions can arrive on another thread from here on, so identity, hold and first
    // read must be set up before.
    this->StartCall();
  }

  StreamKind Kind() const override { return K; }

  Status Send(std::string request_id, std::string envelope) override {
    Out message;
    message.set_request(std::move(request_id));
    SetEnvelope(message, std::move(envelope));
    std::unique_lock lock(mu_);
    if (closed_) return Fail(Error("stream closed"));
    queue_.push_back(std::move(message));
    // gRPC permits one outstanding write per stream. While one is in flight the message just waits
    // in the queue, and OnWriteDone starts it.
    if (writing_) return {};
    writing_ = true;
    // The message stays at the front of the queue until OnWriteDone removes it, since gRPC may
    // read it until then. Appending to a deque does not move its elements, so the pointer holds.
    const Out* next = &queue_.front();
    // The write can start without the lock because writing_ is already set: other senders only
    // queue, and ReadEnded puts off releasing the hold.
    lock.unlock();
    this->StartWrite(next);
    return {};
  }

  // Ends the sending side. Answers that still wait are dropped and only a write in flight is
  // completed. A second call does nothing, as closed_ is set by then.
  void WritesDone() override {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    DropQueuedLocked();
    // The half-close may not overtake the write in flight, so OnWriteDone sends it afterwards.
    if (writing_) {
      writes_done_pending_ = true;
      return;
    }
    // Started under the lock: ReadEnded must not release the hold (and so end the call) between
    // our decision and the start.
    this->StartWritesDone();
  }

  // Only asks for the end of the call; the stream counts as ended when OnDone has run.
  void Cancel() override { context_.TryCancel(); }

  bool Done() override {
    std::lock_guard lock(mu_);
    return done_;
  }

  bool WaitDone(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, limit, [this] { return done_; });
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      ReadEnded();
      return;
    }
    // The request is copied out and handled before the next read is started, because that read
    // overwrites in_. Requests of one stream are therefore handled one after another.
    on_request_(ReceivedOf<K>(in_));
    this->StartRead(&in_);
  }

  // Retires the message just written, then either starts the next one or settles what was put off
  // during the write: the half-close and the release of the hold.
  void OnWriteDone(bool ok) override {
    const Out* next = nullptr;
    bool writes_done = false;
    bool release = false;
    {
      std::lock_guard lock(mu_);
      queue_.pop_front();
      // A failed write means the stream is broken, so later answers are refused and no half-close
      // is sent.
      if (!ok) {
        closed_ = true;
        DropQueuedLocked();
      }
      if (!queue_.empty() && !closed_) {
        next = &queue_.front();
      } else {
        writing_ = false;
        writes_done = std::exchange(writes_done_pending_, false) && ok;
        release = std::exchange(release_pending_, false);
        if (writes_done && !release) this->StartWritesDone();  // under the lock, as above
      }
    }
    if (next) this->StartWrite(next);
    // Nothing may touch the stream after this: releasing the hold lets the call finish, and a
    // waiter may then destroy the object.
    if (release) this->RemoveHold();
  }

  grpc::Status FinalStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }

  void OnDone(const grpc::Status& status) override {
    // The driver's count goes first. Once done_ is visible the driver's destructor may stop
    // waiting and finish, and this callback would then reach into a destroyed driver.
    on_done_();
    // Notified under the lock: a waiter may destroy this stream as soon as it sees done_.
    std::lock_guard lock(mu_);
    done_ = true;
    status_ = status;
    done_cv_.notify_all();
  }

 private:
  // The service sends no more, so no answer is accepted either and a waiting half-close is
  // pointless. The hold goes at once, or after the write in flight, in which case OnWriteDone
  // releases it.
  void ReadEnded() {
    bool release = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      writes_done_pending_ = false;
      DropQueuedLocked();
      if (writing_) {
        release_pending_ = true;
      } else {
        release = true;
      }
    }
    if (release) this->RemoveHold();
  }

  // The caller holds mu_. While writing_ is set the front element is kept, because gRPC may still
  // be reading it: three messages with a write in flight shrink to one, without a write to none.
  void DropQueuedLocked() {
    std::size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) queue_.pop_back();
  }

  grpc::ClientContext context_;
  OnRequestFn on_request_;
  std::function<void()> on_done_;
  // Belongs to gRPC from StartRead until OnReadDone.
  In in_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  // While writing_ is set, the front is the message being written and the rest wait in order.
  std::deque<Out> queue_;
  bool writing_ = false;
  // Once set it stays set; Send refuses from then on.
  bool closed_ = false;
  bool writes_done_pending_ = false;
  bool release_pending_ = false;
  bool done_ = false;
  grpc::Status status_;
};

// Turns the kind known at run time into the template argument. A new kind needs a case here, or
// its stream comes back as a null pointer.
std::shared_ptr<SimDriver::StreamBase> MakeStream(StreamKind kind, Stub& stub, const MetaData& meta,
                                                  std::function<void(Received)> on_request,
                                                  std::function<void()> on_done, bool read) {
  switch (kind) {
    case StreamKind::kSchema:
      return std::make_shared<SimStream<StreamKind::kSchema>>(stub, meta, on_request, on_done,
                                                              read);
    case StreamKind::kStart:
      return std::make_shared<SimStream<StreamKind::kStart>>(stub, meta, on_request, on_done, read);
    case StreamKind::kRun:
      return std::make_shared<SimStream<StreamKind::kRun>>(stub, meta, on_request, on_done, read);
    case StreamKind::kWriteTag:
      return std::make_shared<SimStream<StreamKind::kWriteTag>>(stub, meta, on_request, on_done,
                                                                read);
    case StreamKind::kBatchRun:
      return std::make_shared<SimStream<StreamKind::kBatchRun>>(stub, meta, on_request, on_done,
                                                                read);
    case StreamKind::kDebug:
      return std::make_shared<SimStream<StreamKind::kDebug>>(stub, meta, on_request, on_done, read);
    case StreamKind::kHttpProxy:
      return std::make_shared<SimStream<StreamKind::kHttpProxy>>(stub, meta, on_request, on_done,
                                                                 read);
  }
  return nullptr;
}

// Counts bytes, not characters. A text of 200 bytes stays whole; one of 201 is cut to 200 and
// followed by "...(201 bytes)".
std::string Shorten(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return fmt::format("{}...({} bytes)", text.substr(0, kMax), text.size());
}

std::string HeartbeatLine(const driver::HealthCheckResponse& response) {
  std::string line = fmt::format(
      "heartbeat {}", driver::HealthCheckResponse::ServingStatus_Name(response.status()));
  for (const driver::Error& error : response.errors()) {
    line +=
        fmt::format(" error[{}]={}", driver::Error::ErrorCode_Name(error.code()), error.message());
  }
  return line;
}

}  // namespace

// KindFromName and ParseAnswerRules walk this list, so a kind left out here could neither be named
// on the command line nor be given a rule.
std::vector<StreamKind> SimOptions::AllKinds() {
  return {StreamKind::kSchema,   StreamKind::kStart, StreamKind::kRun,      StreamKind::kWriteTag,
          StreamKind::kBatchRun, StreamKind::kDebug, StreamKind::kHttpProxy};
}

// An entry for the kind replaces the general answer as a whole; nothing is merged here.
// ParseAnswerRules therefore stores complete entries.
const AnswerOptions& SimOptions::AnswerFor(StreamKind kind) const {
  auto it = answer_by_kind.find(kind);
  return it == answer_by_kind.end() ? answer : it->second;
}

std::optional<AnswerRule> RuleFromName(std::string_view name) {
  if (name == "echo") return AnswerRule::kEcho;
  if (name == "fail") return AnswerRule::kFail;
  if (name == "delay") return AnswerRule::kDelay;
  if (name == "never") return AnswerRule::kNever;
  return std::nullopt;
}

namespace {

// "a, b=c" -> {"a", "b=c"}
std::vector<std::string> CommaItems(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::string item;
    for (char c : text + ",") {
      if (c == ',') {
        if (!item.empty()) out.push_back(item);
        item.clear();
      } else if (c != ' ') {
        item.push_back(c);
      }
    }
  }
  return out;
}

// Splits "KIND=VALUE" (nullopt kind for a bare "VALUE").
Result<std::pair<std::optional<StreamKind>, std::string>> ScopedItem(const std::string& item) {
  // Splits at the first '=': "run=echo" gives the run kind and "echo". For "run=" the value is
  // empty, which both callers reject, and "=echo" fails because no kind has an empty name.
  const auto eq = item.find('=');
  if (eq == std::string::npos) return std::pair{std::optional<StreamKind>(), item};
  auto kind = KindFromName(std::string_view(item).substr(0, eq));
  if (!kind) return Fail(Errorf("unknown stream \"{}\" in \"{}\"", item.substr(0, eq), item));
  return std::pair{kind, item.substr(eq + 1)};
}

}  // namespace

// Collects all items before combining them, so their order does not matter: "run=echo,never"
// equals "never,run=echo". When an item is repeated the last one wins. After an error the general
// answer may already have changed, while the entries per kind are as before.
Status ParseAnswerRules(const std::vector<std::string>& rules,
                        const std::vector<std::string>& fail_times, SimOptions& options) {
  std::map<StreamKind, AnswerRule> kind_rules;
  std::map<StreamKind, int> kind_times;
  for (const std::string& item : CommaItems(rules)) {
    auto scoped = ScopedItem(item);
    if (!scoped) return Fail(scoped.error());
    auto rule = RuleFromName(scoped->second);
    if (!rule) {
      return Fail(Errorf("unknown answer rule \"{}\" (echo, fail, delay, never)", scoped->second));
    }
    if (scoped->first) {
      kind_rules[*scoped->first] = *rule;
    } else {
      options.answer.rule = *rule;
    }
  }
  for (const std::string& item : CommaItems(fail_times)) {
    auto scoped = ScopedItem(item);
    if (!scoped) return Fail(scoped.error());
    const std::string& text = scoped->second;
    int count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars stops at the first character that is no digit, so comparing `end` rejects "3x".
    // The error code covers text without a number and values too large for an int, and the last
    // test refuses "-1".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count < 0) {
      return Fail(Errorf("fail count \"{}\" is not a non-negative integer", text));
    }
    if (scoped->first) {
      kind_times[*scoped->first] = count;
    } else {
      options.answer.fail_times = count;
    }
  }
  options.answer_by_kind.clear();
  for (StreamKind kind : SimOptions::AllKinds()) {
    auto rule = kind_rules.find(kind);
    auto times = kind_times.find(kind);
    // Without an item of its own a kind gets no entry, and AnswerFor falls back to the general
    // answer.
    if (rule == kind_rules.end() && times == kind_times.end()) continue;
    // Starts from the finished general answer, so what the kind does not set is inherited. With
    // rules "never,run=echo" and a fail count of 2, runs fail twice and are then echoed; the other
    // kinds fail twice and then stay silent.
    AnswerOptions own = options.answer;
    if (rule != kind_rules.end()) own.rule = rule->second;
    if (times != kind_times.end()) own.fail_times = times->second;
    options.answer_by_kind[kind] = own;
  }
  return {};
}

// Two lower-case digits per byte, high half first: "A1" becomes "4131". The loop variable is
// unsigned because a negative char, as in UTF-8 text, would give a negative index into the digit
// table.
std::string HexText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// These names are also the spelling the command line accepts, since KindFromName compares with
// them exactly; "writetag" is not found.
std::string_view KindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kSchema:
      return "schema";
    case StreamKind::kStart:
      return "start";
    case StreamKind::kRun:
      return "run";
    case StreamKind::kWriteTag:
      return "writeTag";
    case StreamKind::kBatchRun:
      return "batchRun";
    case StreamKind::kDebug:
      return "debug";
    case StreamKind::kHttpProxy:
      return "httpProxy";
  }
  return "";
}

std::optional<StreamKind> KindFromName(std::string_view name) {
  for (StreamKind kind : SimOptions::AllKinds()) {
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target,
                                          const std::optional<ChannelTls>& tls) {
  grpc::ChannelArguments args;
  // A channel of its own: one TCP connection per simulated process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Lifts gRPC's default limit of 4 MB for a received message to 100 MB, so that large requests do
  // not end the stream.
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 100 * 1024 * 1024);
  if (!tls) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls->ca;
  // Certificate and key may both be empty; the client then presents no certificate and only checks
  // the service's.
  ssl.pem_cert_chain = tls->cert;
  ssl.pem_private_key = tls->key;
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
}

SimDriver::SimDriver(SimOptions options, std::shared_ptr<grpc::Channel> channel, Runtime& timers)
    : options_(std::move(options)),
      channel_(std::move(channel)),
      stub_(driver::DriverService::NewStub(channel_)),
      timers_(timers) {
  // The callbacks keep a bare pointer to this driver, which is why the destructor waits for the
  // streams to end.
  for (StreamKind kind : options_.streams) {
    streams_.push_back(MakeStream(
        kind, *stub_, options_.identity,
        [this](Received request) { OnRequest(std::move(request)); }, [this] { StreamDone(); },
        !options_.no_read));
  }
}

// Closes politely first, with 5 s for all streams together. If that is not enough the calls are
// cancelled, and each stream gets up to 30 s to report its end.
SimDriver::~SimDriver() {
  if (!Close(std::chrono::seconds(5))) {
    Cancel();
    for (auto& stream : streams_) stream->WaitDone(std::chrono::seconds(30));
  }
}

// Returns false both when the stream does not end in time and when no stream of the kind is open.
bool SimDriver::CloseStream(StreamKind kind, std::chrono::milliseconds limit) {
  for (auto& stream : streams_) {
    if (stream->Kind() != kind) continue;
    stream->WritesDone();
    return stream->WaitDone(limit);
  }
  return false;
}

bool SimDriver::Close(std::chrono::milliseconds limit) {
  // All streams are half-closed before the first wait, so they wind down side by side.
  for (auto& stream : streams_) stream->WritesDone();
  auto until = std::chrono::steady_clock::now() + limit;
  for (auto& stream : streams_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The limit is shared: of 5 s, a first stream that takes 3 s leaves 2 s for the rest. Once it
    // is used up the wait is zero, which still accepts streams that have already ended.
    if (!stream->WaitDone(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

// Gives nothing while the stream is running, and also when the kind was never opened.
std::optional<grpc::Status> SimDriver::StreamStatus(StreamKind kind) {
  for (auto& stream : streams_) {
    if (stream->Kind() == kind && stream->Done()) return stream->FinalStatus();
  }
  return std::nullopt;
}

bool SimDriver::WaitStream(StreamKind kind, std::chrono::milliseconds limit) {
  for (auto& stream : streams_) {
    if (stream->Kind() == kind) return stream->WaitDone(limit);
  }
  return false;
}

void SimDriver::Cancel() {
  for (auto& stream : streams_) stream->Cancel();
}

bool SimDriver::AllDone() {
  std::lock_guard lock(mu_);
  return done_ == streams_.size();
}

std::size_t SimDriver::OpenStreams() {
  std::lock_guard lock(mu_);
  return streams_.size() - done_;
}

std::vector<Received> SimDriver::Requests() {
  std::lock_guard lock(mu_);
  return received_;
}

// Counts all requests recorded so far, not those that arrive during the call. With an on_request
// hook set nothing is recorded, so the wait for one or more then runs out.
bool SimDriver::WaitRequests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

// Sends a ready envelope on the first stream of the kind. OnRequest uses it for immediate answers,
// and the request id ties the answer to its request.
Status SimDriver::Answer(StreamKind kind, const std::string& request_id, std::string envelope) {
  for (auto& stream : streams_) {
    if (stream->Kind() == kind) return stream->Send(request_id, std::move(envelope));
  }
  return Fail(Errorf("no {} stream", KindName(kind)));
}

void SimDriver::OnRequest(Received request) {
  const StreamKind kind = request.kind;
  // With the hook set, the caller takes over completely: the request is neither counted, printed
  // nor recorded, and no answer goes out unless the caller sends one.
  if (options_.on_request) {
    options_.on_request(kind, request.request_id, request.payload);
    return;
  }
  const AnswerOptions& answer = options_.AnswerFor(kind);
  // Numbers the requests of a kind from 1. With fail_times 2 the first and second fail, and the
  // third is the first to follow the rule.
  const int seen = seen_[static_cast<std::size_t>(kind)].fetch_add(1) + 1;
  const bool fail = answer.rule == AnswerRule::kFail || seen <= answer.fail_times;
  // The fail count is stronger than silence: under the never rule the first N requests still get a
  // failure answer.
  const bool never = !fail && answer.rule == AnswerRule::kNever;
  request.failed = fail;

  std::string target;
  if (kind == StreamKind::kHttpProxy) target = " headers=" + request.headers;
  if (!request.serial.empty()) {
    target = fmt::format(" table={} devices={} serial={} answer={}", request.table_id,
                         fmt::join(request.device_ids, ","), request.serial,
                         fail    ? "fail"
                         : never ? "none"
                                 : "echo");
  }
  Print(fmt::format("{} {} request={}{} payload={}", options_.identity.service_id, KindName(kind),
                    request.request_id, target,
                    options_.full_payload ? request.payload : Shorten(request.payload)));
  std::string envelope;
  if (fail) {
    envelope = EncodeEnvelope(answer.fail_code, answer.fail_text, nullptr);
  } else if (!never) {
    nlohmann::json result;
    if (kind == StreamKind::kSchema) {
      result = "schema of " + options_.identity.driver_id;
    } else {
      // Parsing without exceptions yields a discarded value for text that is not JSON. So {"a":1}
      // is echoed as an object, while the bare word on goes back as a string.
      result = nlohmann::json::parse(request.payload, nullptr, false);
      if (result.is_discarded()) result = request.payload;
    }
    envelope = EncodeEnvelope(200, "", result);
  }
  // Copied here because the request itself is moved into the record below.
  std::string request_id = request.request_id;
  std::string serial = request.serial;
  {
    // Recorded before the answer goes out, so whoever has seen the answer also finds the request
    // in Requests(). The lock is let go before any sending starts.
    std::lock_guard lock(mu_);
    received_.push_back(std::move(request));
  }
  cv_.notify_all();
  if (never) return;
  // Started before the answer, and not held back by the delay rule either.
  if (options_.command_log && !serial.empty()) SendCommandLog(serial, fail ? "fail" : "success");
  // Only a success is delayed; a failure caused by the fail count goes out at once, even under the
  // delay rule.
  if (!fail && answer.rule == AnswerRule::kDelay && answer.delay.count() > 0) {
    auto timer = std::make_shared<boost::asio::steady_timer>(timers_.Context(), answer.delay);
    // The timer keeps the driver alive only through the stream's own checks: Send on a closed
    // stream is refused.
    std::weak_ptr<StreamBase> weak;
    for (auto& s : streams_) {
      if (s->Kind() == kind) weak = s;
    }
    // The handler owns the timer, which would otherwise be destroyed on return and cancel the
    // wait. It refers to the stream weakly and to the driver not at all, so an answer that falls
    // due after the driver is gone is dropped.
    timer->async_wait([timer, weak, id = std::move(request_id), envelope = std::move(envelope)](
                          const boost::system::error_code& ec) mutable {
      if (auto stream = weak.lock(); !ec && stream)
        (void)stream->Send(std::move(id), std::move(envelope));
    });
    return;
  }
  (void)Answer(kind, request_id, std::move(envelope));
}

void SimDriver::SendCommandLog(const std::string& serial, const std::string& status) {
  struct Call {
    grpc::ClientContext context;
    driver::Request request;
    driver::Response response;
  };
  // Context, request and response must live until the call completes. The completion holds this
  // pointer and so frees them afterwards.
  auto call = std::make_shared<Call>();
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  call->request.set_project(options_.identity.project_id);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  call->request.set_data(nlohmann::json{{"serialNo", serial},
                                        {"status", status},
                                        {"time", now},
                                        {"desc", "driver-sim " + options_.identity.service_id}}
                             .dump());
  // Asynchronous: called on a gRPC thread that must not wait for the service. The completion may
  // come after this simulator is gone: it holds only its own copies.
  stub_->async()->CommandLog(&call->context, &call->request, &call->response,
                             [call, serial, print = options_.print](grpc::Status status) {
                               // Reports only trouble: a failed call, or one the service answered
                               // with a false status.
                               if (print && (!status.ok() || !call->response.status())) {
                                 print(fmt::format("command log {} refused: {} {}", serial,
                                                   status.error_message(), call->response.info()));
                               }
                             });
}

void SimDriver::Print(const std::string& line) {
  if (options_.print) options_.print(line);
}

void SimDriver::StreamDone() {
  {
    std::lock_guard lock(mu_);
    ++done_;
  }
  cv_.notify_all();
}

namespace {

// A heartbeat sent before the streams had time to register says nothing about the entry.
constexpr std::chrono::seconds kSettle{1};

// Marks `unknown` from the answer to a heartbeat sent at `sent` by a process whose streams were
// opened at `opened`.
void MarkUnknown(std::atomic<bool>& unknown, const driver::HealthCheckResponse& response,
                 std::chrono::steady_clock::time_point opened,
                 std::chrono::steady_clock::time_point sent) {
  // Another status clears the flag, so the process no longer counts as lost on account of an
  // earlier answer. A SERVICE_UNKNOWN that comes too early leaves the flag as it is.
  if (response.status() != driver::HealthCheckResponse::SERVICE_UNKNOWN) {
    unknown = false;
  } else if (sent - opened >= kSettle) {
    unknown = true;
  }
}

}  // namespace

void SimDriver::NoteHeartbeat(const driver::HealthCheckResponse& response,
                              std::chrono::steady_clock::time_point sent) {
  MarkUnknown(*unknown_, response, opened_, sent);
}

// Names the reason for connecting again, or nothing when the place is still held. Streams that
// ended with another status do not count, and a stream's reason goes before the heartbeat's.
std::optional<std::string> SimDriver::Lost() {
  for (auto& stream : streams_) {
    if (!stream->Done()) continue;
    grpc::Status status = stream->FinalStatus();
    if (status.error_code() == grpc::StatusCode::ABORTED ||
        status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      return fmt::format(
          "{} stream ended: {} {}", KindName(stream->Kind()),
          status.error_code() == grpc::StatusCode::ABORTED ? "ABORTED" : "UNAVAILABLE",
          status.error_message());
    }
  }
  if (*unknown_) return std::string("heartbeat SERVICE_UNKNOWN");
  return std::nullopt;
}

// Blocks until the answer or the limit. A failed call is returned as an error, without printing
// and without touching the unknown flag.
Result<driver::HealthCheckResponse> SimDriver::Heartbeat(bool with_project,
                                                         std::chrono::milliseconds limit) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  driver::HealthCheckRequest request;
  request.set_service(options_.identity.service_id);
  if (with_project) request.set_projectid(options_.identity.project_id);
  request.set_driverid(options_.identity.driver_id);
  driver::HealthCheckResponse response;
  // Taken before the call, because the settling time is judged by when the heartbeat left and not
  // by when its answer came.
  const auto sent = std::chrono::steady_clock::now();
  grpc::Status status = stub_->HealthCheck(&context, request, &response);
  if (!status.ok()) return Fail(Errorf("heartbeat: {}", status.error_message()));
  NoteHeartbeat(response, sent);
  Print(fmt::format("{} {}", options_.identity.service_id, HeartbeatLine(response)));
  return response;
}

void SimDriver::HeartbeatAsync(bool with_project) {
  struct Call {
    grpc::ClientContext context;
    driver::HealthCheckRequest request;
    driver::HealthCheckResponse response;
  };
  auto call = std::make_shared<Call>();
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  call->request.set_service(options_.identity.service_id);
  if (with_project) call->request.set_projectid(options_.identity.project_id);
  call->request.set_driverid(options_.identity.driver_id);
  // The answer may take up to the 10 s deadline, and the driver can be replaced meanwhile. The
  // completion therefore captures copies of what it needs instead of `this`.
  stub_->async()->HealthCheck(
      &call->context, &call->request, &call->response,
      [call, print = options_.print, id = options_.identity.service_id, unknown = unknown_,
       opened = opened_, sent = std::chrono::steady_clock::now()](grpc::Status status) {
        // A failed call says nothing about the service's entry, so the flag keeps its value; a
        // lost connection shows in the stream statuses that Lost reads.
        if (status.ok()) MarkUnknown(*unknown, call->response, opened, sent);
        if (!print) return;
        if (!status.ok()) {
          print(fmt::format("{} heartbeat failed: {}", id, status.error_message()));
        } else {
          print(fmt::format("{} {}", id, HeartbeatLine(call->response)));
        }
      });
}

// Sends the payload as given, without checking that it is JSON. The printed line tells three
// outcomes apart: the call failed, the service refused the event, or it was accepted.
void SimDriver::EventAsync(std::string payload) {
  struct Call {
    grpc::ClientContext context;
    driver::Request request;
    driver::Response response;
  };
  auto call = std::make_shared<Call>();
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  call->request.set_project(options_.identity.project_id);
  call->request.set_data(std::move(payload));
  stub_->async()->Event(
      &call->context, &call->request, &call->response,
      [call, print = options_.print, id = options_.identity.service_id](grpc::Status status) {
        if (!print) return;
        if (!status.ok()) {
          print(fmt::format("{} event failed: {}", id, status.error_message()));
        } else if (!call->response.status()) {
          print(fmt::format("{} event refused: {} {}", id, call->response.code(),
                            call->response.info()));
        } else {
          print(fmt::format("{} event sent", id));
        }
      });
}

}  // namespace zolvex::link::testing
