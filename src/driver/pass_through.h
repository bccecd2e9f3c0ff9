#pragma once

// Debug messages and forwarded HTTP requests: sent to the instance that a driver-instance group's
// debugging addresses (Driver::DebugInstance), answered with the driver's result.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::link {
class DriverLink;
}

namespace zolvex::driver {

class Driver;

// Sends `data` unchanged to the group's debug instance. The instance choice's errors (130030027,
// 130010012) come as they are; a failed round trip is wrapped with 130010013.
boost::asio::awaitable<Result<nlohmann::json>> Debug(Driver& driver, link::DriverLink& link,
                                                     Ctx ctx, std::string project,
                                                     std::string group, std::string data);

// Forwards an HTTP request (`type` as the driver knows it, `headers` as a JSON object of header
// name to its values, the body) to the group's debug instance. The caller's credentials stay
// here: "Authorization" (which for a tenant caller holds the token the service minted), "Cookie"
// and "Proxy-Authorization" are dropped, in any spelling. Only that instance is tried; the round
// trip's errors come unchanged.
boost::asio::awaitable<Result<nlohmann::json>> HttpProxy(Driver& driver, link::DriverLink& link,
                                                         Ctx ctx, std::string project,
                                                         std::string group, std::string type,
                                                         nlohmann::json headers, std::string body);

// `headers` (a JSON object of header name to values) without the credential headers above.
nlohmann::json WithoutCredentials(nlohmann::json headers);

}  // namespace zolvex::driver
