#include "common/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

using namespace std::chrono_literals;

// root ── a ── a1
//   │     └─ a_logged (a's cancellation, one more field)
//   └─ b
struct Tree {
  Ctx root = Ctx().WithCancel();
  Ctx a = root.WithCancel();
  Ctx a1 = a.WithCancel();
  Ctx a_logged = a.With("module", "执行指令");
  Ctx b = root.WithCancel();

  std::map<std::string, const Ctx*> Nodes() const {
    return {{"root", &root}, {"a", &a}, {"a1", &a1}, {"a_logged", &a_logged}, {"b", &b}};
  }
};

struct CancelCase {
  const char* cancel;
  std::set<std::string> cancelled;
};

TEST(CtxTest, CancellationReachesDescendantsOnly) {
  const std::vector<CancelCase> cases = {
      {"root", {"root", "a", "a1", "a_logged", "b"}},
      {"a", {"a", "a1", "a_logged"}},
      {"a1", {"a1"}},
      // A context without a cancellation of its own cancels the one it shares.
      {"a_logged", {"a", "a1", "a_logged"}},
      {"b", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel);
    Tree tree;
    auto nodes = tree.Nodes();
    nodes.at(c.cancel)->Cancel();
    for (const auto& [name, ctx] : nodes) {
      bool expected = c.cancelled.count(name) > 0;
      EXPECT_EQ(ctx->Cancelled(), expected) << name;
      EXPECT_EQ(ctx->Done(), expected) << name;
    }
  }
}

TEST(CtxTest, BackgroundContextIsNeverCancelled) {
  Ctx background;
  background.Cancel();
  EXPECT_FALSE(background.Cancelled());
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.Remaining().has_value());
  bool ran = false;
  auto registration = background.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(CtxTest, ChildOfCancelledContextStartsCancelled) {
  Ctx parent = Ctx().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Cancelled());
  EXPECT_TRUE(parent.WithTimeout(1h).Cancelled());
}

TEST(CtxTest, DeadlineIsTheEarliestAlongTheChain) {
  auto now = Ctx::Clock::now();
  Ctx parent = Ctx().WithDeadline(now + 1h);
  EXPECT_EQ(parent.WithDeadline(now + 2h).Deadline(), now + 1h);
  EXPECT_EQ(parent.WithDeadline(now + 30min).Deadline(), now + 30min);
  // A later timeout never extends the parent's.
  EXPECT_EQ(parent.WithTimeout(5h).Deadline(), now + 1h);
  // Deadlines travel through cancellations and fields.
  EXPECT_EQ(parent.WithCancel().With("k", "v").Deadline(), now + 1h);
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(parent.Remaining().has_value());
  EXPECT_GT(*parent.Remaining(), 0s);
}

TEST(CtxTest, PassedDeadlineIsDoneButNotCancelled) {
  Ctx expired = Ctx().WithCancel().WithDeadline(Ctx::Clock::now() - 1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_FALSE(expired.Cancelled());
  EXPECT_EQ(expired.Remaining(), Ctx::Clock::duration::zero());
}

TEST(CtxTest, OnCancelRunsOnceWhenCancelled) {
  Ctx ctx = Ctx().WithCancel();
  int first = 0;
  int second = 0;
  auto r1 = ctx.OnCancel([&] { ++first; });
  auto r2 = ctx.OnCancel([&] { ++second; });
  EXPECT_EQ(first, 0);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(CtxTest, OnCancelOfCancelledContextRunsAtOnce) {
  Ctx ctx = Ctx().WithCancel();
  ctx.Cancel();
  int runs = 0;
  auto registration = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(CtxTest, DestroyedRegistrationNeverRuns) {
  Ctx parent = Ctx().WithCancel();
  Ctx child = parent.WithCancel();
  int runs = 0;
  {
    auto registration = child.OnCancel([&] { ++runs; });
  }
  auto moved_away = [&] {
    Ctx::Registration outer = child.OnCancel([&] { ++runs; });
    Ctx::Registration inner = std::move(outer);
    return inner;
  };
  { auto kept_then_dropped = moved_away(); }
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_EQ(runs, 0);
}

TEST(CtxTest, AssigningOverARegistrationUnregistersTheOldOne) {
  Ctx ctx = Ctx().WithCancel();
  int old_runs = 0;
  int new_runs = 0;
  auto registration = ctx.OnCancel([&] { ++old_runs; });
  registration = ctx.OnCancel([&] { ++new_runs; });
  ctx.Cancel();
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
}

TEST(CtxTest, EveryRegisteredCallbackRunsOnceUnderConcurrentCancel) {
  Ctx ctx = Ctx().WithCancel();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> runs{0};
  std::vector<std::vector<Ctx::Registration>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) kept[t].push_back(ctx.OnCancel([&] { ++runs; }));
    });
  }
  std::thread canceller([&] { ctx.Cancel(); });
  for (auto& thread : threads) thread.join();
  canceller.join();
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

TEST(CtxTest, FieldsKeepFirstOrderAndReplaceByKey) {
  Ctx base = Ctx().With("module", "执行指令").With("projectId", "p1");
  Ctx child = base.With("trace_id", "t1").With("module", "写数据点");
  std::vector<Ctx::Field> expected = {
      {"module", "写数据点"}, {"projectId", "p1"}, {"trace_id", "t1"}};
  EXPECT_EQ(child.Fields(), expected);
  EXPECT_EQ(child.Value("projectId"), "p1");
  EXPECT_EQ(child.Value("user_id"), "");
  // The parent is unchanged.
  EXPECT_EQ(base.Value("module"), "执行指令");
  EXPECT_EQ(base.Fields().size(), 2u);
  EXPECT_TRUE(Ctx().Fields().empty());
}

}  // namespace
}  // namespace zolvex
