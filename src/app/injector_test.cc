#include "app/injector.h"

#include <gtest/gtest.h>

#include "etcd/client.h"

namespace zolvex::app {
namespace {

// An etcd client that records its destruction; any call is unexpected here.
class FakeEtcd : public etcd::Client {
 public:
  explicit FakeEtcd(std::vector<std::string>* events) : events_(events) {}
  ~FakeEtcd() override { events_->push_back("etcd closed"); }
  Result<std::vector<etcd::KeyValue>> GetPrefix(const Ctx&, std::string_view) override {
    ADD_FAILURE() << "unexpected GetPrefix";
    return Fail(Error("unexpected"));
  }
  Result<std::optional<etcd::KeyValue>> Get(const Ctx&, std::string_view) override {
    ADD_FAILURE() << "unexpected Get";
    return Fail(Error("unexpected"));
  }
  Status Put(const Ctx&, std::string_view, std::string_view, std::int64_t) override {
    ADD_FAILURE() << "unexpected Put";
    return Fail(Error("unexpected"));
  }
  Result<std::int64_t> Delete(const Ctx&, std::string_view, bool) override {
    ADD_FAILURE() << "unexpected Delete";
    return Fail(Error("unexpected"));
  }

 private:
  std::vector<std::string>* events_;
};

TEST(BuildInjectorTest, EtcdClientWithoutEndpointsFailsWithTheStartUpMessage) {
  config::Config c;
  auto wired = BuildInjector(Ctx(), c);
  ASSERT_FALSE(wired);
  EXPECT_EQ(wired.error().Text(), "创建etcd客户端错误:no available endpoints");
}

TEST(BuildInjectorTest, CleanupClosesWhatWasBuiltOnce) {
  std::vector<std::string> events;
  Steps steps = DefaultSteps();
  steps.etcd = [&](const Ctx&, const config::Config&) -> Result<std::unique_ptr<etcd::Client>> {
    events.push_back("etcd created");
    return std::make_unique<FakeEtcd>(&events);
  };
  auto wired = BuildInjector(Ctx(), config::Config(), steps);
  ASSERT_TRUE(wired) << wired.error().Text();
  ASSERT_NE(wired->injector->Client, nullptr);
  wired->cleanup.Run();
  wired->cleanup.Run();
  EXPECT_EQ(events, (std::vector<std::string>{"etcd created", "etcd closed"}));
}

TEST(CleanupChainTest, RunsInReverseOrderOfCreationAndOnDestruction) {
  std::vector<std::string> ran;
  {
    CleanupChain chain;
    for (const char* name : {"redis", "etcd", "cron", "platform", "store"}) {
      chain.Add(name, [&ran, name] { ran.push_back(name); });
    }
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"store", "platform", "cron", "etcd", "redis"}));
}

}  // namespace
}  // namespace zolvex::app
