#pragma once

// The HTTP handler group of the driver events ("/event"): list, get, create, patch, replace and
// delete, over the driver-event business object.

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::events {
class DriverEvent;
}  // namespace zolvex::events

namespace zolvex::api {

// Registers below `group` (the service's "/driver" group), in this order:
//   GET <group>/event        the page of events (header "Count"; "query" the JSON QueryOption,
//                            130020006 when it cannot be read)
//   GET <group>/event/:id    one event with its table and device records
//   POST <group>/event       create (InsertedIDResult)
//   PATCH, PUT, DELETE <group>/event/:id   (StatusResult)
// The business object outlives the routes.
void RegisterEventRoutes(const http::RouteGroup& group, events::DriverEvent& events);

}  // namespace zolvex::api
