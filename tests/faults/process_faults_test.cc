// Faults of the processes around a command: the driver process killed under load and started
// again, the service itself SIGKILLed under load and restarted, and SIGTERM with commands in
// flight. Each asserts what a caller relies on: an answer within the time limit, records for every
// command answered 200, and service again within a stated time.

#include "tests/faults/fault_fixture.h"

namespace zolvex::faults {
namespace {

// The driver dies with commands waiting on it: they fail at once with the code of a missing
// driver process (not at their time limit with the time-out code); while it is away commands fail
// fast; once it is back commands succeed again within 5 s.
TEST_F(FaultTest, DriverKilledMidLoadFailsItsWaitersAtOnceAndServesAgainOnceBack) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StartDriverSim("delay", 400);
  auto load = StartLoad(/*threads=*/6, /*max=*/1500, seconds(30));
  Pass(seconds(2));

  const auto killed = Clock::now();
  driver_->Signal(SIGKILL);
  (void)driver_->Wait(seconds(5));
  Pass(seconds(3));
  const auto back = Clock::now();
  StartDriverSim("delay", 400);
  Pass(seconds(3));
  load->Stop();
  auto outcomes = load->Outcomes();
  SCOPED_TRACE(Summary(outcomes));

  ExpectAllAnsweredInTime(outcomes);
  int cut = 0;
  for (const Outcome& o : outcomes) {
    // In flight when the driver died.
    if (o.sent < killed && o.answered > killed && o.status != 200) {
      ++cut;
      EXPECT_EQ(o.code, 130010012) << o.body;
      EXPECT_LT(std::chrono::duration<double>(o.answered - killed).count(), 1.5) << o.body;
    }
  }
  EXPECT_GT(cut, 0) << "no command was in flight at the kill";
  double recovered = FirstSuccessAfter(outcomes, back);
  EXPECT_GE(recovered, 0) << "no success after the driver came back";
  EXPECT_LT(recovered, 5.0);
  RecordProperty("recovery_s", std::to_string(recovered));
  ExpectCompleteRecords(outcomes);
}

// The service is SIGKILLed under load and started again on the same ports: nothing answered 200
// before the kill lost its records, and commands succeed again within 10 s of the restart.
TEST_F(FaultTest, ServiceKilledMidLoadRestartsWithEveryAnsweredCommandRecorded) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StartDriverSim("echo");
  auto load = StartLoad(4, 3000, seconds(30));
  Pass(seconds(3));
  service_->Signal(SIGKILL);
  (void)service_->Wait(seconds(10));
  const auto restarted = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartService());
  // The killed service's driver connection is gone with it; the driver connects again.
  driver_->Signal(SIGKILL);
  (void)driver_->Wait(seconds(5));
  StartDriverSim("echo");
  Pass(seconds(2));
  load->Stop();
  auto outcomes = load->Outcomes();
  SCOPED_TRACE(Summary(outcomes));

  RecordProperty("outcomes", Summary(outcomes));
  for (const Outcome& o : outcomes) {
    // Those cut by the kill have no answer; every other one is answered in time.
    if (o.status != 0) {
      EXPECT_LE(o.Seconds(), kLimit + kMargin) << o.body;
    }
  }
  double recovered = FirstSuccessAfter(outcomes, restarted);
  EXPECT_GE(recovered, 0) << "no success after the restart";
  EXPECT_LT(recovered, 10.0);
  RecordProperty("recovery_s", std::to_string(recovered));
  ExpectCompleteRecords(outcomes);
}

// SIGTERM with commands in flight: each is answered (none is left without an answer), the service
// exits 0 within its grace period, and every command answered 200 has its records.
TEST_F(FaultTest, SigtermWithCommandsInFlightAnswersEveryOneAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  StartDriverSim("delay", 1500);
  auto load = StartLoad(/*threads=*/16, /*max=*/16, seconds(20));
  Pass(milliseconds(700));
  const auto stopped = Clock::now();
  service_->Signal(SIGTERM);
  auto status = service_->Wait(seconds(kLimit + 10));
  const double exit_s = std::chrono::duration<double>(Clock::now() - stopped).count();
  load->Stop();
  auto outcomes = load->Outcomes();
  SCOPED_TRACE(Summary(outcomes));
  EXPECT_EQ(status, 0) << Tail(ServiceLog());
  EXPECT_LT(exit_s, kLimit + 3.0);
  RecordProperty("exit_s", std::to_string(exit_s));
  ASSERT_EQ(outcomes.size(), 16u);
  ExpectAllAnsweredInTime(outcomes);

  // The records are read from a service started again on the same store.
  ASSERT_NO_FATAL_FAILURE(StartService());
  ExpectCompleteRecords(outcomes);
}

}  // namespace
}  // namespace zolvex::faults
