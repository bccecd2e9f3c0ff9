#pragma once

// The unary gRPC methods through which driver processes report device events (`Event`) and write
// values back into device records (`UpdateTableData`).
//
// Neither carries a token: the peers are driver processes, whose trust is the gRPC listener's
// (docs/driver-link.md, Trust). With client certificates required, only peers holding one reach
// these methods.

namespace zolvex::link {
struct DriverHandlers;
}  // namespace zolvex::link

namespace zolvex::events {
class DriverEvent;
}  // namespace zolvex::events

namespace zolvex::platform {
class Client;
}  // namespace zolvex::platform

namespace zolvex::store {
class Client;
}  // namespace zolvex::store

namespace zolvex::api {

// Sets `event` and `update_table_data` of `handlers`. `events`, `platform` and `store` outlive the
// server. Both check the request's project first (DriverSideProject for Event, which stores the
// event; ValidateProjectId for UpdateTableData, which goes to the platform).
//   Event: the payload {"table", "id", "eventId", "time", "data"} to the event handler under the
//     request's project (log module "驱动事件"); success carries no result.
//   UpdateTableData: the payload {"table", "id", "data"} to the platform's record update under
//     the request's project; success carries the updated record as JSON.
// A payload that cannot be read, and every failure of the call behind, is the call's error.
void SetEventMethods(link::DriverHandlers& handlers, events::DriverEvent& events,
                     platform::Client& platform, store::Client& store);

}  // namespace zolvex::api
