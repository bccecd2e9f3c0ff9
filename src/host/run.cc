/*
 * Runs the service on the calling thread: the signals are blocked, the initialiser is called, and
 * sigwait then takes signals one at a time. Clean-up therefore runs as ordinary code, not inside a
 * signal handler. Once the initialiser succeeds, Run ends in std::exit and does not return.
 */
#include "host/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/log.h"

namespace zolvex::host {

namespace {
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  return set;
}
}  // namespace

void BlockSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "unknown signal";
  }
}

Error Run(const Ctx& ctx, const Initialiser& init) {
  // Must precede init(): threads started there inherit the mask, and an unblocked one could take
  // SIGTERM and end the process without the clean-up.
  BlockSignals();
  auto cleanup = init();
  if (!cleanup) return std::move(cleanup.error());

  sigset_t set = HandledSignals();
  int status = 0;
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    log::Info(ctx, "接收到信号[{}]", SignalName(signal));
    if (signal == SIGHUP) continue;
    status = (signal == SIGINT || signal == SIGTERM || signal == SIGQUIT) ? 0 : 1;
    break;
  }
  cleanup->Run();
  log::Info(ctx, "服务退出");
  log::Shutdown();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(status);
}

}  // namespace zolvex::host
