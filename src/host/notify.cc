/*
 * Sends the service's state to systemd, with the ready and stopping messages going out at once and
 * the watchdog ping repeated by a periodic task that the caller owns.
 */
#include "host/notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <string>

#include "common/periodic_task.h"
#include "common/runtime.h"

namespace zolvex::host {

void NotifyReady(std::string_view status) {
  std::string message = "READY=1\nSTATUS=" + std::string(status);
  (void)sd_notify(0, message.c_str());
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

std::unique_ptr<PeriodicTask> StartWatchdog(Runtime& runtime) {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return nullptr;
  // With 30 s set, usec is 30000000 and a ping goes out every 15 s.
  auto interval = std::chrono::microseconds(usec / 2);
  return std::make_unique<PeriodicTask>(runtime.Context(), interval,
                                        [] { (void)sd_notify(0, "WATCHDOG=1"); });
}

}  // namespace zolvex::host
