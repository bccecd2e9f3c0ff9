#include "script/runner.h"

#include <openssl/evp.h>

#include <atomic>
#include <functional>

#include "common/ctx_error.h"
#include "common/expiring_cache.h"
#include "common/runtime.h"
#include "metrics/metrics.h"
#include "script/engine.h"
#include "script/interpreter.h"
#include "script/libraries.h"

namespace zolvex::script {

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
// wait for each other's engine lock on a thread of their own.
struct Lane {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<BlockingPool> thread;
};

}  // namespace

struct Runner::Impl {
  using Cache = ExpiringCache<std::string, std::shared_ptr<PreparedScript>>;

  Options options;
  std::shared_ptr<const Libraries> libraries;
  std::vector<Lane> lanes;
  std::unique_ptr<Cache> cache;  // dropped before the lanes stop: its scripts go back to them

  Lane& LaneOf(const std::string& id) { return lanes[std::hash<std::string>{}(id) % lanes.size()]; }

  // The interpreter of a script that is dropped is released on its lane's thread, after whatever
  // the lane runs now.
  PreparedScript::Release ReleaseOn(Lane& lane) {
    BlockingPool* thread = lane.thread.get();
    return [thread](std::unique_ptr<Interpreter> interpreter) {
      auto shared = std::shared_ptr<Interpreter>(std::move(interpreter));
      asio::post(thread->Pool(), [shared = std::move(shared)]() mutable { shared.reset(); });
    };
  }

  Result<std::shared_ptr<PreparedScript>> GetJsVm(const Ctx& ctx, const std::string& id,
                                                  const std::string& script) {
    if (auto cached = cache->Get(id)) {
      std::shared_ptr<PreparedScript> prepared = std::move(*cached);
      if (prepared->Text() != script) {
        if (auto ran = prepared->interpreter_->Prepare(ctx, script); !ran) return Fail(ran.error());
      }
      cache->Set(id, prepared);
      return prepared;
    }
    Lane& lane = LaneOf(id);
    auto interpreter = Interpreter::Create(*lane.engine, *libraries, ctx);
    if (!interpreter) return Fail(interpreter.error());
    if (auto ran = (*interpreter)->Prepare(ctx, script); !ran) return Fail(ran.error());
    auto prepared = std::shared_ptr<PreparedScript>(
        new PreparedScript(std::move(*interpreter), ReleaseOn(lane)));
    cache->Set(id, prepared);
    return prepared;
  }

  Result<nlohmann::json> Run(const Ctx& ctx, const std::string& id, const std::string& script,
                             std::span<const nlohmann::json> args) {
    if (auto done = CtxError(ctx)) return Fail(*done);
    auto prepared = GetJsVm(ctx, id, script);
    if (!prepared) return Fail(prepared.error());
    return (*prepared)->Call(ctx, args);
  }
};

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runner>> Runner::Create(Options options) {
  auto libraries = Libraries::Load();
  if (!libraries) return Fail(libraries.error());
  auto impl = std::make_unique<Impl>();
  impl->libraries = std::move(*libraries);
  std::size_t lanes = options.threads > 0 ? options.threads : 1;
  for (std::size_t i = 0; i < lanes; ++i) {
    impl->lanes.push_back(
        Lane{std::make_unique<Engine>(options.time_limit), std::make_unique<BlockingPool>(1)});
  }
  impl->cache =
      std::make_unique<Impl::Cache>(Impl::Cache::Options{.default_ttl = options.cache_ttl,
                                                         .sweep_interval = options.sweep_interval,
                                                         .now = options.now});
  impl->options = std::move(options);
  return std::unique_ptr<Runner>(new Runner(std::move(impl)));
}

Runner::~Runner() {
  for (Lane& lane : impl_->lanes) lane.engine->Stop();
  impl_->cache.reset();
  for (Lane& lane : impl_->lanes) lane.thread->Stop();
  impl_->lanes.clear();
}

void Runner::StartSweeper(asio::io_context& io) { impl_->cache->StartSweeper(io); }

std::size_t Runner::CachedScripts() const { return impl_->cache->Len(); }

asio::awaitable<Result<nlohmann::json>> Runner::Run(Ctx ctx, std::string script,
                                                    std::vector<nlohmann::json> args) {
  std::string id = ScriptId(script);
  co_return co_await RunByIdAndScript(std::move(ctx), std::move(id), std::move(script),
                                      std::move(args));
}

asio::awaitable<Result<nlohmann::json>> Runner::RunByIdAndScript(Ctx ctx, std::string id,
                                                                 std::string script,
                                                                 std::vector<nlohmann::json> args) {
  Impl* impl = impl_.get();
  BlockingPool& lane = *impl->LaneOf(id).thread;
  const Engine& engine = *impl->LaneOf(id).engine;
  auto run = [impl, ctx = std::move(ctx), id = std::move(id), script = std::move(script),
              args = std::move(args)]() -> Result<nlohmann::json> {
    return impl->Run(ctx, id, script, args);
  };
  metrics::Stopwatch watch;
  auto result = co_await Offload(lane, std::move(run));
  // A run the time limit ended fails with the engine's limit text.
  bool limit = !result && result.error().Text().find(engine.LimitText()) != std::string::npos;
  metrics::ScriptRun(result ? "ok" : (limit ? "timeout" : "error"), watch.Seconds());
  co_return result;
}

asio::awaitable<Result<std::shared_ptr<PreparedScript>>> Runner::GetJsVm(Ctx ctx, std::string id,
                                                                         std::string script) {
  Impl* impl = impl_.get();
  BlockingPool& lane = *impl->LaneOf(id).thread;
  auto prepare = [impl, ctx = std::move(ctx), id = std::move(id),
                  script = std::move(script)]() -> Result<std::shared_ptr<PreparedScript>> {
    if (auto done = CtxError(ctx)) return Fail(*done);
    return impl->GetJsVm(ctx, id, script);
  };
  co_return co_await Offload(lane, std::move(prepare));
}

Result<std::shared_ptr<PreparedScript>> Runner::GetJsVmBlocking(const Ctx& ctx,
                                                                const std::string& id,
                                                                const std::string& script) {
  return impl_->GetJsVm(ctx, id, script);
}

Result<nlohmann::json> Runner::RunBlocking(const Ctx& ctx, const std::string& script,
                                           std::span<const nlohmann::json> args) {
  return impl_->Run(ctx, ScriptId(script), script, args);
}

}  // namespace zolvex::script
