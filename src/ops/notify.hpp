#pragma once

// The service manager's readiness protocol: one datagram per state change ("READY=1",
// "STOPPING=1", "WATCHDOG=1") to the unix socket named by NOTIFY_SOCKET, a path or, with a
// leading '@', a name in the abstract namespace. Without NOTIFY_SOCKET nothing is sent.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ops {

/// Sends `state` to `socket_name` (NOTIFY_SOCKET's value). An error carries the system's reason.
common::Status NotifyTo(std::string_view socket_name, std::string_view state);

/// NotifyTo with the process's NOTIFY_SOCKET; does nothing (and succeeds) when it is unset.
common::Status Notify(std::string_view state);

/// The watchdog interval the manager expects pings within (WATCHDOG_USEC), when it is set for
/// this process (WATCHDOG_PID absent or ours) and NOTIFY_SOCKET is set too.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace ops
