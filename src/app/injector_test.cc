/*
 * Exercises the service's wiring by replacing the Redis, etcd or platform step with fakes that
 * write their closing into a vector owned by the test. Comparing that vector with an exact list
 * shows both what was closed and in what order. Two tests make a chosen step fail, one runs the
 * full build and its clean-up, and the last checks the chain on its own. The vector is declared
 * before whatever holds a fake, because a fake may still write to it while being destroyed.
 */
#include "app/injector.h"

#include <gtest/gtest.h>

#include "etcd/client.h"
#include "platform/client.h"
#include "platform/new_client.h"
#include "platform/testing/fake_platform.h"
#include "redis/client.h"

namespace zolvex::app {
namespace {

// An etcd client that records its destruction; any call is unexpected here.
class FakeEtcd : public etcd::Client {
 public:
  explicit FakeEtcd(std::vector<std::string>* events) : events_(events) {}
  // The destructor is the closing event because the etcd clean-up step only resets the pointer and
  // calls no close method.
  ~FakeEtcd() override { events_->push_back("etcd closed"); }
  std::vector<std::string> Endpoints() const override { return {}; }
  void StartRange(const Ctx&, std::string, bool, Callback<etcd::RangeResult> done) override {
    Unexpected("Range", done);
  }
  void StartPut(const Ctx&, std::string, std::string, std::int64_t, Callback<void> done) override {
    Unexpected("Put", done);
  }
  void StartDelete(const Ctx&, std::string, bool, Callback<std::int64_t> done) override {
    Unexpected("Delete", done);
  }
  void StartGrant(const Ctx&, std::chrono::seconds, Callback<etcd::Lease> done) override {
    Unexpected("Grant", done);
  }
  void StartRevoke(const Ctx&, std::int64_t, Callback<void> done) override {
    Unexpected("Revoke", done);
  }
  std::unique_ptr<etcd::KeepAlive> StartKeepAlive(etcd::Lease, LossCallback) override {
    ADD_FAILURE() << "unexpected KeepAlive";
    return nullptr;
  }
  std::unique_ptr<etcd::Watch> StartWatch(std::string, etcd::WatchOptions, EventsCallback,
                                          EndCallback) override {
    ADD_FAILURE() << "unexpected Watch";
    return nullptr;
  }

 private:
  // Completes the callback with an error besides failing the test, so a caller waiting on it is
  // not left hanging.
  template <class T>
  static void Unexpected(const char* what, const Callback<T>& done) {
    ADD_FAILURE() << "unexpected " << what;
    done(Fail(Error("unexpected")));
  }
  std::vector<std::string>* events_;
};

// A Redis client that records its closing; commands answer "OK".
class FakeRedis : public redis::Client {
 public:
  explicit FakeRedis(std::vector<std::string>* events) : events_(events) {}
  Result<redis::Reply> Command(const Ctx&, const std::vector<std::string>&) override {
    return redis::Reply{};
  }
  Status Close() override {
    // Appends on each call, so a second close would show up as an extra entry in the compared
    // list.
    events_->push_back("redis closed");
    return {};
  }

 private:
  std::vector<std::string>* events_;
};

// Only the key is set: with it empty, BuildInjector fails at the token service, before etcd is
// tried.
config::Config WithSigningKey() {
  config::Config c;
  c.App.JWTAuth.SigningKey = "test-key";
  return c;
}

TEST(BuildInjectorTest, AFailingStepClosesWhatWasBuiltBefore) {
  struct Case {
    std::string name;
    config::Config config;
    bool fake_redis;
    std::string error;
    std::vector<std::string> events;
  };
  // Each case gets one step further. The default Redis step fails for lack of an address, before
  // there is a client to close; with the fake, the empty key stops the token service; with a key
  // as well, the default etcd step finds no endpoints. The last two leave Redis as the only
  // recorded closing.
  const std::vector<Case> cases = {
      {"Redis without an address", WithSigningKey(), false, "Redis单节点配置没有地址", {}},
      {"an empty signing key",
       config::Config(),
       true,
       "令牌签名密钥为空(JWTAuth.SigningKey)",
       {"redis closed"}},
      {"etcd without endpoints",
       WithSigningKey(),
       true,
       "创建etcd客户端错误:no available endpoints",
       {"redis closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> events;
    Steps steps = DefaultSteps();
    if (c.fake_redis) {
      steps.redis = [&](const Ctx&,
                        const config::Config&) -> Result<std::unique_ptr<redis::Client>> {
        return std::make_unique<FakeRedis>(&events);
      };
    }
    // By the time this returns an error, its local Wired is gone; the chain is declared after the
    // injector there, so it runs while the components still exist.
    auto wired = BuildInjector(Ctx(), c.config, steps);
    ASSERT_FALSE(wired);
    EXPECT_TRUE(wired.error().Text().starts_with(c.error)) << wired.error().Text();
    EXPECT_EQ(events, c.events);
  }
}

TEST(BuildInjectorTest, CleanupClosesWhatWasBuiltOnce) {
  std::vector<std::string> events;
  Steps steps = DefaultSteps();
  steps.redis = [&](const Ctx&, const config::Config&) -> Result<std::unique_ptr<redis::Client>> {
    events.push_back("redis created");
    return std::make_unique<FakeRedis>(&events);
  };
  steps.etcd = [&](const Ctx&, const config::Config&, Runtime&,
                   BlockingPool&) -> Result<std::unique_ptr<etcd::Client>> {
    events.push_back("etcd created");
    return std::make_unique<FakeEtcd>(&events);
  };
  steps.platform = [&](etcd::Client&, const config::Config&) -> Result<platform::NewClientResult> {
    events.push_back("platform created");
    return platform::NewClientResult{.client = std::make_unique<platform::testing::FakePlatform>(),
                                     .cleanup = [&events] { events.push_back("platform closed"); }};
  };
  config::Config c = WithSigningKey();
  c.App.DB.DBType = "sqlite3";
  // Opens a store without a file. RecordSpool finds no directory in this path and falls back to
  // data/record-spool.jsonl.
  c.App.DB.Sqlite3.Path = ":memory:";
  auto wired = BuildInjector(Ctx(), c, steps);
  ASSERT_TRUE(wired) << wired.error().Text();
  ASSERT_NE(wired->injector->client, nullptr);
  ASSERT_NE(wired->injector->auth, nullptr);
  // The one-hour limit will not run out during the test, so a cancellation seen below must have
  // come from the root.
  Ctx derived = wired->injector->root.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(derived.Done());
  wired->cleanup.Run();
  // Whatever still waits under the root has been told to stop before the runtime went.
  EXPECT_TRUE(derived.Cancelled());
  // A second run must add nothing: the list below holds each closing once.
  wired->cleanup.Run();
  EXPECT_EQ(events, (std::vector<std::string>{"redis created", "etcd created", "platform created",
                                              "platform closed", "etcd closed", "redis closed"}));
}

TEST(BuildInjectorTest, AStoreThatCannotOpenClosesWhatWasBuiltBefore) {
  std::vector<std::string> events;
  Steps steps = DefaultSteps();
  steps.redis = [&](const Ctx&, const config::Config&) -> Result<std::unique_ptr<redis::Client>> {
    return std::make_unique<FakeRedis>(&events);
  };
  steps.etcd = [&](const Ctx&, const config::Config&, Runtime&,
                   BlockingPool&) -> Result<std::unique_ptr<etcd::Client>> {
    return std::make_unique<FakeEtcd>(&events);
  };
  steps.platform = [&](etcd::Client&, const config::Config&) -> Result<platform::NewClientResult> {
    // No client is needed: BuildInjector first dereferences it after the store step, which fails
    // here.
    return platform::NewClientResult{.cleanup = [&events] { events.push_back("platform closed"); }};
  };
  // No database kind configured.
  auto wired = BuildInjector(Ctx(), WithSigningKey(), steps);
  ASSERT_FALSE(wired);
  EXPECT_EQ(wired.error().Text(), "未知数据库类型");
  EXPECT_EQ(events, (std::vector<std::string>{"platform closed", "etcd closed", "redis closed"}));
}

TEST(CleanupChainTest, RunsInReverseOrderOfCreationAndOnDestruction) {
  std::vector<std::string> ran;
  {
    // The inner scope ends the chain's life without a call to Run, so its destructor alone has to
    // run the steps.
    CleanupChain chain;
    for (const char* name : {"redis", "etcd", "cron", "platform", "store"}) {
      chain.Add(name, [&ran, name] { ran.push_back(name); });
    }
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"store", "platform", "cron", "etcd", "redis"}));
}

}  // namespace
}  // namespace zolvex::app
