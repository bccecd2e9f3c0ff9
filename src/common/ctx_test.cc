/*
 * Exercises Ctx through its public interface: how far a cancellation spreads, how deadlines
 * combine, when OnCancel callbacks run and how fields are inherited. The spreading test builds a
 * small tree of contexts and cancels one node per case; the others build what they need inline.
 * Deadlines lie an hour or so away, or already in the past, so no test sleeps or depends on
 * timing.
 */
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

// A node of a test tree: the context and the handle that cancels it.
struct Node {
  explicit Node(std::pair<Ctx, CancelHandle> made)
      : ctx(std::move(made.first)), cancel(std::move(made.second)) {}
  Ctx ctx;
  CancelHandle cancel;
};

// root ── a ── a1
//   │     └─ a_logged ── a_logged_own (a_logged: a's cancellation, one more field)
//   └─ b
struct Tree {
  // Members are initialised in declaration order and each derives from one above it, so a parent
  // must stay declared before its children.
  Node root{Ctx().WithCancel()};
  Node a{root.ctx.WithCancel()};
  Node a1{a.ctx.WithCancel()};
  Ctx a_logged = a.ctx.With("module", "执行指令");
  // The hour is far enough away that Done() can turn true here only through cancellation.
  Node a_logged_own{a_logged.WithTimeout(1h).WithCancel()};
  Node b{root.ctx.WithCancel()};

  // The pointers refer to members of this Tree and are valid only while it lives.
  std::map<std::string, const Ctx*> Contexts() const {
    return {{"root", &root.ctx},
            {"a", &a.ctx},
            {"a1", &a1.ctx},
            {"a_logged", &a_logged},
            {"a_logged_own", &a_logged_own.ctx},
            {"b", &b.ctx}};
  }
  // a_logged is missing because With creates no cancellation of its own: it shares a's state, and
  // a's handle cancels both.
  std::map<std::string, const CancelHandle*> Handles() const {
    return {{"root", &root.cancel},
            {"a", &a.cancel},
            {"a1", &a1.cancel},
            {"a_logged_own", &a_logged_own.cancel},
            {"b", &b.cancel}};
  }
};

struct CancelCase {
  const char* cancel;
  std::set<std::string> cancelled;
};

TEST(CtxTest, CancellationReachesDescendantsOnly) {
  const std::vector<CancelCase> cases = {
      {"root", {"root", "a", "a1", "a_logged", "a_logged_own", "b"}},
      {"a", {"a", "a1", "a_logged", "a_logged_own"}},
      {"a1", {"a1"}},
      // Derived through a field and a deadline: its parents keep running.
      {"a_logged_own", {"a_logged_own"}},
      {"b", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel);
    // Built anew for each case, since a cancellation cannot be undone.
    Tree tree;
    tree.Handles().at(c.cancel)->Cancel();
    for (const auto& [name, ctx] : tree.Contexts()) {
      bool expected = c.cancelled.count(name) > 0;
      EXPECT_EQ(ctx->Cancelled(), expected) << name;
      // Equals Cancelled() here because no deadline in the tree has passed.
      EXPECT_EQ(ctx->Done(), expected) << name;
    }
  }
}

TEST(CtxTest, BackgroundContextIsNeverCancelled) {
  Ctx background;
  CancelHandle().Cancel();  // an empty handle cancels nothing
  EXPECT_FALSE(background.Cancelled());
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_FALSE(background.Remaining().has_value());
  bool ran = false;
  // Without a cancellation there is nothing to register on, so this handle is empty and the
  // callback is dropped unrun.
  auto registration = background.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

// Covers both ways to inherit: WithCancel makes a new state that is cancelled while it is being
// linked, whereas WithTimeout simply shares the parent's state.
TEST(CtxTest, ChildOfCancelledContextStartsCancelled) {
  auto [parent, cancel] = Ctx().WithCancel();
  cancel.Cancel();
  EXPECT_TRUE(parent.WithCancel().first.Cancelled());
  EXPECT_TRUE(parent.WithTimeout(1h).Cancelled());
}

TEST(CtxTest, DeadlineIsTheEarliestAlongTheChain) {
  // Read once, so that the deadlines below can be compared for exact equality.
  auto now = Ctx::Clock::now();
  Ctx parent = Ctx().WithDeadline(now + 1h);
  EXPECT_EQ(parent.WithDeadline(now + 2h).Deadline(), now + 1h);
  EXPECT_EQ(parent.WithDeadline(now + 30min).Deadline(), now + 30min);
  // A later timeout never extends the parent's.
  EXPECT_EQ(parent.WithTimeout(5h).Deadline(), now + 1h);
  // Deadlines travel through cancellations and fields.
  EXPECT_EQ(parent.WithCancel().first.With("k", "v").Deadline(), now + 1h);
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(parent.Remaining().has_value());
  EXPECT_GT(*parent.Remaining(), 0s);
}

TEST(CtxTest, PassedDeadlineIsDoneButNotCancelled) {
  // The context does have a cancel state, so Cancelled() is false because nobody cancelled it, not
  // because there is nothing to ask.
  Ctx expired = Ctx().WithCancel().first.WithDeadline(Ctx::Clock::now() - 1s);
  EXPECT_TRUE(expired.Done());
  EXPECT_FALSE(expired.Cancelled());
  // The deadline is a second gone, yet the answer is clamped to zero rather than negative.
  EXPECT_EQ(expired.Remaining(), Ctx::Clock::duration::zero());
}

TEST(CtxTest, OnCancelRunsOnceWhenCancelled) {
  auto [ctx, cancel] = Ctx().WithCancel();
  int first = 0;
  int second = 0;
  auto r1 = ctx.OnCancel([&] { ++first; });
  auto r2 = ctx.OnCancel([&] { ++second; });
  EXPECT_EQ(first, 0);
  cancel.Cancel();
  // The copy points to the same state, whose flag is already set, so its Cancel returns early and
  // the counts stay at 1.
  CancelHandle copy = cancel;
  copy.Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(CtxTest, OnCancelOfCancelledContextRunsAtOnce) {
  auto [ctx, cancel] = Ctx().WithCancel();
  cancel.Cancel();
  int runs = 0;
  auto registration = ctx.OnCancel([&] { ++runs; });
  // The callback ran inside OnCancel itself; the registration it returned is empty.
  EXPECT_EQ(runs, 1);
}

TEST(CtxTest, DestroyedRegistrationNeverRuns) {
  auto [parent, cancel_parent] = Ctx().WithCancel();
  Ctx child = parent.WithCancel().first;
  int runs = 0;
  {
    auto registration = child.OnCancel([&] { ++runs; });
  }
  // Moving empties outer, so its destructor unregisters nothing; the callback stays registered
  // until the last owner, kept_then_dropped, is destroyed.
  auto moved_away = [&] {
    Ctx::Registration outer = child.OnCancel([&] { ++runs; });
    Ctx::Registration inner = std::move(outer);
    return inner;
  };
  { auto kept_then_dropped = moved_away(); }
  // Cancels through the parent, which shows that the child is still linked and that only its
  // callbacks are gone.
  cancel_parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_EQ(runs, 0);
}

TEST(CtxTest, AssigningOverARegistrationUnregistersTheOldOne) {
  auto [ctx, cancel] = Ctx().WithCancel();
  int old_runs = 0;
  int new_runs = 0;
  auto registration = ctx.OnCancel([&] { ++old_runs; });
  // The right-hand side registers first, so for a moment both callbacks are listed; the assignment
  // then removes the old one.
  registration = ctx.OnCancel([&] { ++new_runs; });
  cancel.Cancel();
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
}

// Registrations race with one Cancel. A callback added before it runs on the canceller's thread,
// and one added later runs at once on its own thread, so the total is 4 * 200 = 800 however they
// interleave.
TEST(CtxTest, EveryRegisteredCallbackRunsOnceUnderConcurrentCancel) {
  auto [ctx, cancel] = Ctx().WithCancel();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> runs{0};
  // Sized before the threads start, and each thread touches only its own slot, so no lock is
  // needed. It also keeps the registrations alive until the end; dropping one early would
  // unregister its callback.
  std::vector<std::vector<Ctx::Registration>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) kept[t].push_back(ctx.OnCancel([&] { ++runs; }));
    });
  }
  std::thread canceller([&] { cancel.Cancel(); });
  for (auto& thread : threads) thread.join();
  canceller.join();
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

TEST(CtxTest, FieldsKeepFirstOrderAndReplaceByKey) {
  Ctx base = Ctx().With("module", "执行指令").With("projectId", "p1");
  // Replacing "module" keeps its first position, so it still precedes projectId and trace_id.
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
