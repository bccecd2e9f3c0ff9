/*
 * Passes failure reports to one process-wide function pointer, or to standard error while none is
 * set.
 */
#include "common/spawn.h"

#include <atomic>
#include <cstdio>

namespace zolvex {

namespace {
std::atomic<SpawnReporter> reporter{nullptr};
}  // namespace

void SetSpawnReporter(SpawnReporter fn) { reporter.store(fn); }

void ReportSpawnFailure(const Ctx& ctx, std::string_view what, std::string_view text) {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  if (SpawnReporter fn = reporter.load()) {
    fn(ctx, what, text);
    return;
  }
  // A string_view need not end in a null character; the precision bounds the read.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
}

}  // namespace zolvex
