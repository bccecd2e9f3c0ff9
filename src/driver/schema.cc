/*
 * Fetches a driver type's schema text with a single link request. A failure gets the round-trip
 * code whatever its cause, and the text is returned unchanged.
 */
#include "driver/schema.h"

#include "link/driver_link.h"

namespace zolvex::driver {

boost::asio::awaitable<Result<std::string>> Schema(link::DriverLink& link, Ctx ctx,
                                                   std::string project, std::string driver_type) {
  link::SchemaRequest request{.project = std::move(project), .driver = std::move(driver_type)};
  auto schema = co_await link.GrpcSchema(std::move(ctx), std::move(request));
  if (!schema) co_return Fail(WrapWithCode(schema.error(), kCodeRoundTrip));
  co_return std::move(*schema);
}

}  // namespace zolvex::driver
