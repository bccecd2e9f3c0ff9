#pragma once

// The configuration schema of a driver type: the description of the settings its instances and
// devices take, as one of its connected processes answers it.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::link {
class DriverLink;
}

namespace zolvex::driver {

inline constexpr int kCodeRoundTrip = 130010013;  // a pass-through round trip failed

// Asks any one connected process of driver type `driver_type` in `project` and returns the text
// it answered. Waits until `ctx` ends at most. Every failure, no connected process included
// (130010012), is wrapped as a status-400 error with code 130010013.
boost::asio::awaitable<Result<std::string>> Schema(link::DriverLink& link, Ctx ctx,
                                                   std::string project, std::string driver_type);

}  // namespace zolvex::driver
