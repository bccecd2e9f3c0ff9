#pragma once

// The clean-up chain: every long-lived component is created together with a clean-up function;
// Run() calls them in reverse order of creation, once. A failing start-up step runs the clean-ups
// of the steps already done by running (or dropping) the chain it was building.
//
// Not thread-safe: built and run on the start-up thread.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zolvex {

class CleanupChain {
 public:
  using Fn = std::function<void()>;

  CleanupChain() = default;
  CleanupChain(CleanupChain&& other) noexcept : steps_(std::exchange(other.steps_, {})) {}
  CleanupChain& operator=(CleanupChain&& other) noexcept {
    if (this != &other) {
      Run();
      steps_ = std::exchange(other.steps_, {});
    }
    return *this;
  }
  CleanupChain(const CleanupChain&) = delete;
  CleanupChain& operator=(const CleanupChain&) = delete;
  // An unrun chain runs itself: a start-up step that returns early cleans up what it built.
  ~CleanupChain() { Run(); }

  void Add(std::string name, Fn fn) { steps_.emplace_back(std::move(name), std::move(fn)); }
  // Appends another chain's steps (they then run before this chain's earlier steps).
  void Append(CleanupChain&& other) {
    for (auto& step : other.steps_) steps_.push_back(std::move(step));
    other.steps_.clear();
  }

  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      if (step.second) step.second();
    }
  }

  // Hands the chain over as one function (for callers that take a plain clean-up function).
  Fn Release() {
    auto shared = std::make_shared<CleanupChain>(std::move(*this));
    return [shared] { shared->Run(); };
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& step : steps_) names.push_back(step.first);
    return names;
  }
  bool Empty() const { return steps_.empty(); }

 private:
  std::vector<std::pair<std::string, Fn>> steps_;
};

}  // namespace zolvex
