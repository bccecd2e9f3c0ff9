#pragma once

// Notifications to the service manager (systemd's sd_notify protocol on $NOTIFY_SOCKET), so that a
// unit of Type=notify knows when the service is ready and when it stops, and its watchdog can
// restart a service whose event loop is stuck. Without $NOTIFY_SOCKET every call does nothing.

#include <memory>
#include <string_view>

namespace zolvex {
class PeriodicTask;
class Runtime;
}  // namespace zolvex

namespace zolvex::host {

// "READY=1" with a status text: both servers listen and the service is registered.
void NotifyReady(std::string_view status);
// "STOPPING=1": shutdown has begun.
void NotifyStopping();

// With WatchdogSec set for the unit ($WATCHDOG_USEC for this process), "WATCHDOG=1" every half of
// that time from a task on the runtime's io_context threads: a loop that stops running handlers
// stops the pings, and the manager restarts the service. Null without a watchdog. Destroy it
// (it waits for a ping in progress) before the runtime stops.
std::unique_ptr<PeriodicTask> StartWatchdog(Runtime& runtime);

}  // namespace zolvex::host
