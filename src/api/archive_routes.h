#pragma once

// The HTTP handler group of archiving: clean plans ("/cleancycle"), archive plans
// ("/archivecycle"), one-off clean and archive requests, and the archived instructs
// ("/archivedlog").

#include "api/request.h"

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::archive {
class InstructCycle;
}  // namespace zolvex::archive

namespace zolvex::api {

// Registers the routes on `group` (the service's "/driver" group). Routes that change something
// identify the caller with `parse`. The business object outlives the routes.
void RegisterArchiveRoutes(const http::RouteGroup& group, archive::InstructCycle& cycle,
                           TokenParser parse);

}  // namespace zolvex::api
