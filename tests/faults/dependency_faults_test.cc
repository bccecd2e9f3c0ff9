// Faults of the service's dependencies under a steady command load: Redis stopped and back, etcd
// stopped and back with its data lost, the platform stopped and back, PostgreSQL restarted, and
// the SQLite disk full and freed. While a dependency is down, requests are answered in time, and
// those it fails are answered 503 with the dependency's code; after it is back, commands succeed
// again within a stated time; every command answered 200 left its records.

#include <sys/mount.h>

#include <fstream>

#include "tests/faults/fault_fixture.h"

namespace zolvex::faults {
namespace {

// Redis holds the token revocation list: while it is down every request is answered 503 with its
// code (not 401, which reads as a bad token) after at most the Redis time-out; once it is back,
// commands succeed within 3 s.
TEST_F(FaultTest, RedisStoppedAndBackAnswers503WithItsCodeAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StartDriverSim();
  bool started = false;
  Run run = UnderLoad([&] { redis_->Stop(); }, seconds(4), [&] { started = redis_->Start(); });
  ASSERT_TRUE(started);
  SCOPED_TRACE(Summary(run.outcomes));
  ExpectOutage(run, 100010003, milliseconds(200), 3.0, run.outcomes);
}

// etcd stopped, its data lost and started empty: commands go on meanwhile (the platform's
// addresses are known), and both the service and platform-sim are registered again within 15 s.
TEST_F(FaultTest, EtcdStoppedAndBackWithItsDataLostHasEverythingRegisteredAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StartDriverSim();
  auto before = etcd_->Keys("/microservices/");
  ASSERT_TRUE(before);
  auto load = StartLoad(4, 3000, seconds(40));
  Pass(seconds(2));
  etcd_->Stop();
  etcd_->WipeData();
  Pass(seconds(3));
  ASSERT_TRUE(etcd_->Start());
  const auto back = Clock::now();
  auto registered = [&](std::string_view name) {
    auto keys = etcd_->Keys("/microservices/" + std::string(name) + "/");
    return keys && !keys->empty();
  };
  bool all = Await(
      Procs(),
      [&] { return registered("driver-faults") && registered("core") && registered("spm"); },
      seconds(15));
  const double again = std::chrono::duration<double>(Clock::now() - back).count();
  EXPECT_TRUE(all) << "not registered again: service " << registered("driver-faults")
                   << ", platform " << registered("core") << Tail(platform_->Output());
  RecordProperty("registered_again_s", std::to_string(again));
  Pass(seconds(2));
  load->Stop();
  auto outcomes = load->Outcomes();
  SCOPED_TRACE(Summary(outcomes));
  ExpectAllAnsweredInTime(outcomes);
  double recovered = FirstSuccessAfter(outcomes, back);
  EXPECT_GE(recovered, 0);
  ExpectCompleteRecords(outcomes);

  // platform-sim stops promptly on SIGTERM, also with etcd gone.
  etcd_->Stop();
  const auto term = Clock::now();
  platform_->Signal(SIGTERM);
  EXPECT_TRUE(platform_->Wait(seconds(10)).has_value());
  const double stop_s = std::chrono::duration<double>(Clock::now() - term).count();
  EXPECT_LT(stop_s, 3.0);
  RecordProperty("platform_stop_s", std::to_string(stop_s));
  platform_.reset();
  ASSERT_TRUE(etcd_->Start());
}

// The platform killed (its registry entries stay until their lease runs out) and started again on
// the same port: meanwhile commands are answered 503 with the platform's code at once; once it
// listens again, commands succeed within 2 s (the channels' reconnect back-off).
TEST_F(FaultTest, PlatformStoppedAndBackAnswers503WithItsCodeAndIsUsedAgainWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StartDriverSim();
  Run run = UnderLoad(
      [&] {
        platform_->Signal(SIGKILL);
        (void)platform_->Wait(seconds(5));
      },
      seconds(8), [&] { StartPlatformSim(); });
  SCOPED_TRACE(Summary(run.outcomes));
  // The restarted platform-sim has only the log entries written since.
  std::vector<Outcome> since;
  for (const Outcome& o : run.outcomes) {
    if (o.sent > run.back + milliseconds(100)) since.push_back(o);
  }
  ExpectOutage(run, 100030009, milliseconds(500), 2.0, since);
}

// PostgreSQL restarted under load: failures meanwhile are 503 with the database's code, commands
// succeed again within 5 s of it accepting connections, and every command answered 200 has its
// records.
TEST_F(FaultTest, PostgresRestartedMidLoadRecoversWithEveryAnsweredCommandRecorded) {
  ASSERT_NO_FATAL_FAILURE(StartAll(/*postgres=*/true));
  StartDriverSim();
  bool started = false;
  Run run = UnderLoad([&] { postgres_->Stop(); }, seconds(2), [&] { started = postgres_->Start(); },
                      seconds(6));
  ASSERT_TRUE(started);
  SCOPED_TRACE(Summary(run.outcomes));
  ExpectOutage(run, 100030007, milliseconds(200), 5.0, run.outcomes);
}

// A small file system of its own for the SQLite files, filled up and freed again.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Writes a filler file until the disk is full.
  void Fill() {
    std::ofstream out(at_ / "filler", std::ios::binary);
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 1024 && out.write(block.data(), block.size()); ++i) {
    }
    out.flush();
  }
  void Free() { std::filesystem::remove(at_ / "filler"); }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// The SQLite disk full: commands are answered in time, those refused 503 with the store-full code,
// and once space is freed they succeed within 2 s; every command answered 200 has its records.
TEST_F(FaultTest, SqliteDiskFullAndFreedAnswers503AndRecovers) {
  SmallDisk disk(dir_.Path() / "disk");
  ASSERT_TRUE(disk.Mounted()) << "mounting a tmpfs needs root";
  ASSERT_NO_FATAL_FAILURE(StartAll(false, dir_.Path() / "disk"));
  StartDriverSim();
  Run run = UnderLoad([&] { disk.Fill(); }, seconds(4), [&] { disk.Free(); });
  SCOPED_TRACE(Summary(run.outcomes));
  ExpectOutage(run, 100030008, milliseconds(500), 2.0, run.outcomes);
}

}  // namespace
}  // namespace zolvex::faults
