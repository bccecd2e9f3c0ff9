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
  template <class T>
  static void Unexpected(const char* what, const Callback<T>& done) {
    ADD_FAILURE() << "unexpected " << what;
    done(Fail(Error("unexpected")));
  }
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
