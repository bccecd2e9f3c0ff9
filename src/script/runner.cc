#include "script/runner.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/ctx_error.h"
#include "common/expiring_cache.h"
#include "common/oneshot.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "script/engine.h"
#include "script/interpreter.h"
#include "script/libraries.h"

namespace zolvex::script {

namespace asio = boost::asio;

// ---- PreparedScript ----------------------------------------------------------------------------

PreparedScript::PreparedScript(std::unique_ptr<Interpreter> interpreter, Release release)
    : interpreter_(std::move(interpreter)), release_(std::move(release)) {}

PreparedScript::~PreparedScript() {
  if (release_) release_(std::move(interpreter_));
}

Result<nlohmann::json> PreparedScript::Call(const Ctx& ctx, std::span<const nlohmann::json> args) {
  return interpreter_->Call(ctx, args);
}

std::string PreparedScript::Text() const { return interpreter_->Text(); }

// ---- ScriptId ----------------------------------------------------------------------------------

std::string ScriptId(std::string_view script) {
  // Fetched once: an implicit fetch on every digest costs more than the digest of a short text.
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(script.data(), script.size(), digest, &size, md5, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

// ---- Runner ------------------------------------------------------------------------------------

namespace {

// A lane: an engine and the one thread that runs its scripts, so that the scripts of a lane never
// wait for each other's engine lock on a thread of their own. Its thread is its own (not a pool's)
// so that stopping can give up on it after a grace period.
class Lane {
 public:
  // A task is told whether the lane is stopping: a run then fails at once; a release still runs.
  using Task = std::function<void(bool stopping)>;

  Lane(std::chrono::milliseconds time_limit, std::int64_t memory_limit)
      : engine_(std::make_unique<Engine>(time_limit, memory_limit)), thread_([this] { Loop(); }) {}
  ~Lane() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  Engine& engine() { return *engine_; }

  // Queues `task`; once the thread has ended, runs it here, told the lane is stopping.
  void Post(Task task) {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        queue_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    task(true);
  }

  // The thread ends once its queue is empty; the tasks left are told the lane is stopping.
  void RequestStop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_one();
  }

  // Waits until the thread has ended, at most until `deadline`, and joins it; false when it is
  // still running (a script stuck where the watchdog cannot reach it), and then lets it go.
  bool AwaitStopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!ended_cv_.wait_until(lock, deadline, [this] { return ended_; })) {
      lock.unlock();
      thread_.detach();
      return false;
    }
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  void Loop() {
    for (;;) {
      Task task;
      bool stopping = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) {
          ended_ = true;
          ended_cv_.notify_all();
          return;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
        stopping = stop_;
      }
      task(stopping);
    }
  }

  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_cv_;
  std::deque<Task> queue_;
  bool stop_ = false;
  bool ended_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

const Error& StoppedError() {
  static const Error error("脚本执行器已关闭");
  return error;
}

// The cache key of a script: its project and its id, so that no two projects share an
// interpreter (its globals and `_state`) even when their texts are the same.
std::string CacheKey(std::string_view project, std::string_view id) {
  std::string key;
  key.reserve(project.size() + 1 + id.size());
  key.append(project).push_back('\x1f');
  key.append(id);
  return key;
}

}  // namespace

struct Runner::Impl {
  using Cache = ExpiringCache<std::string, std::shared_ptr<PreparedScript>>;

  Options options;
  std::shared_ptr<const Libraries> libraries;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<Cache> cache;  // dropped before the lanes stop: its scripts go back to them

  Lane& LaneOf(const std::string& key) {
    return *lanes[std::hash<std::string>{}(key) % lanes.size()];
  }

  // The interpreter of a script that is dropped is released on its lane's thread, after whatever
  // the lane runs now.
  static PreparedScript::Release ReleaseOn(Lane& lane) {
    return [&lane](std::unique_ptr<Interpreter> interpreter) {
      auto shared = std::shared_ptr<Interpreter>(std::move(interpreter));
      lane.Post([shared = std::move(shared)](bool) mutable { shared.reset(); });
    };
  }

  // An interpreter that went over the memory limit keeps what it allocated: it leaves the cache
  // (released once the last run holding it ends) and the next run prepares the text afresh.
  void DropIfBroken(const std::string& key, const PreparedScript& prepared) {
    if (prepared.interpreter_->Broken()) cache->Delete(key);
  }

  Result<std::shared_ptr<PreparedScript>> GetJsVm(const Ctx& ctx, const std::string& key,
                                                  const std::string& script) {
    if (auto cached = cache->Get(key)) {
      std::shared_ptr<PreparedScript> prepared = std::move(*cached);
      if (prepared->Text() != script) {
        if (auto ran = prepared->interpreter_->Prepare(ctx, script); !ran) {
          DropIfBroken(key, *prepared);
          return Fail(ran.error());
        }
      }
      cache->Set(key, prepared);
      return prepared;
    }
    Lane& lane = LaneOf(key);
    auto interpreter = Interpreter::Create(lane.engine(), *libraries, ctx);
    if (!interpreter) return Fail(interpreter.error());
    if (auto ran = (*interpreter)->Prepare(ctx, script); !ran) return Fail(ran.error());
    auto prepared = std::shared_ptr<PreparedScript>(
        new PreparedScript(std::move(*interpreter), ReleaseOn(lane)));
    cache->Set(key, prepared);
    return prepared;
  }

  Result<nlohmann::json> Run(const Ctx& ctx, const std::string& key, const std::string& script,
                             std::span<const nlohmann::json> args) {
    if (auto done = CtxError(ctx)) return Fail(*done);
    auto prepared = GetJsVm(ctx, key, script);
    if (!prepared) return Fail(prepared.error());
    auto result = (*prepared)->Call(ctx, args);
    DropIfBroken(key, **prepared);
    return result;
  }
};

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runner>> Runner::Create(Options options) {
  Engine::ConfigureProcess();  // before the first context group (Libraries::Load makes one)
  auto libraries = Libraries::Load();
  if (!libraries) return Fail(libraries.error());
  auto impl = std::make_unique<Impl>();
  impl->libraries = std::move(*libraries);
  std::size_t lanes = options.threads > 0 ? options.threads : 1;
  std::int64_t memory_limit =
      options.memory_limit_mb > 0 ? options.memory_limit_mb * 1024 * 1024 : 0;
  for (std::size_t i = 0; i < lanes; ++i) {
    impl->lanes.push_back(std::make_unique<Lane>(options.time_limit, memory_limit));
  }
  impl->cache =
      std::make_unique<Impl::Cache>(Impl::Cache::Options{.default_ttl = options.cache_ttl,
                                                         .sweep_interval = options.sweep_interval,
                                                         .now = options.now});
  impl->options = std::move(options);
  return std::unique_ptr<Runner>(new Runner(std::move(impl)));
}

Runner::~Runner() {
  // Sleeping scripts wake, running ones end at the watchdog's next tick, queued runs fail.
  for (auto& lane : impl_->lanes) lane->engine().Stop();
  for (auto& lane : impl_->lanes) lane->RequestStop();
  auto deadline = std::chrono::steady_clock::now() + impl_->options.stop_grace;
  bool stuck = false;
  for (auto& lane : impl_->lanes) {
    if (!lane->AwaitStopped(deadline)) stuck = true;
  }
  if (stuck) {
    // A lane's thread is still inside the engine: what it uses stays, unreleased, until the
    // process ends.
    log::Warn(
        Ctx(), "脚本执行线程未在{}ms内结束, 不再等待",
        std::chrono::duration_cast<std::chrono::milliseconds>(impl_->options.stop_grace).count());
    (void)impl_.release();
    return;
  }
  impl_->cache.reset();  // the lanes have ended: the interpreters are released here
  impl_->lanes.clear();
}

void Runner::StartSweeper(asio::io_context& io) { impl_->cache->StartSweeper(io); }

std::size_t Runner::CachedScripts() const { return impl_->cache->Len(); }

asio::awaitable<Result<nlohmann::json>> Runner::Run(Ctx ctx, std::string project,
                                                    std::string script,
                                                    std::vector<nlohmann::json> args) {
  std::string id = ScriptId(script);
  co_return co_await RunByIdAndScript(std::move(ctx), std::move(project), std::move(id),
                                      std::move(script), std::move(args));
}

asio::awaitable<Result<nlohmann::json>> Runner::RunByIdAndScript(Ctx ctx, std::string project,
                                                                 std::string id, std::string script,
                                                                 std::vector<nlohmann::json> args) {
  Impl* impl = impl_.get();
  std::string key = CacheKey(project, id);
  Lane& lane = impl->LaneOf(key);
  OneShot<Result<nlohmann::json>> slot;
  lane.Post([impl, slot, ctx, key = std::move(key), script = std::move(script),
             args = std::move(args)](bool stopping) {
    if (stopping) {
      slot.Set(Fail(StoppedError()));
      return;
    }
    slot.Set(impl->Run(ctx, key, script, args));
  });
  // The caller stops waiting when its Ctx ends; a run still queued then does not start, one
  // running is ended by the watchdog.
  metrics::Stopwatch watch;
  auto waited = co_await slot.Wait(std::move(ctx));
  Result<nlohmann::json> result = Fail(Error("no run"));
  if (waited) {
    result = std::move(*waited);
  } else {
    result = Fail(std::move(waited.error()));
  }
  // A run the time limit ended fails with the engine's limit text.
  bool limit =
      !result && result.error().Text().find(lane.engine().LimitText()) != std::string::npos;
  metrics::ScriptRun(result ? "ok" : (limit ? "timeout" : "error"), watch.Seconds());
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<PreparedScript>>> Runner::GetJsVm(Ctx ctx,
                                                                         std::string project,
                                                                         std::string id,
                                                                         std::string script) {
  Impl* impl = impl_.get();
  std::string key = CacheKey(project, id);
  Lane& lane = impl->LaneOf(key);
  OneShot<Result<std::shared_ptr<PreparedScript>>> slot;
  lane.Post([impl, slot, ctx, key = std::move(key), script = std::move(script)](bool stopping) {
    if (stopping) {
      slot.Set(Fail(StoppedError()));
      return;
    }
    if (auto done = CtxError(ctx)) {
      slot.Set(Fail(*done));
      return;
    }
    slot.Set(impl->GetJsVm(ctx, key, script));
  });
  auto waited = co_await slot.Wait(std::move(ctx));
  if (!waited) co_return Fail(std::move(waited.error()));
  co_return std::move(*waited);
}

Result<std::shared_ptr<PreparedScript>> Runner::GetJsVmBlocking(const Ctx& ctx,
                                                                const std::string& project,
                                                                const std::string& id,
                                                                const std::string& script) {
  return impl_->GetJsVm(ctx, CacheKey(project, id), script);
}

Result<nlohmann::json> Runner::RunBlocking(const Ctx& ctx, const std::string& project,
                                           const std::string& script,
                                           std::span<const nlohmann::json> args) {
  return impl_->Run(ctx, CacheKey(project, ScriptId(script)), script, args);
}

}  // namespace zolvex::script
