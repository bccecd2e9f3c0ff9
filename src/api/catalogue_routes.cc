/*
 * Serves three HTTP routes over the operations service: listing drivers, starting an installation
 * and reading its progress. The handlers are coroutines that hold the clients by reference, turn a
 * failed result into an error answer and otherwise write JSON with status 200. Starting and
 * reading are tied by one shared table from installation id to project: a successful start adds an
 * entry, and a progress request is checked against it before the service is contacted. An
 * installation therefore has to be started through these routes before its progress can be read.
 */
#include "api/catalogue_routes.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/request.h"
#include "api/response.h"
#include "catalogue/catalogue.h"
#include "common/expiring_cache.h"
#include "http/router.h"

namespace zolvex::api {
namespace {

// The schemas are hand-written text for the route descriptions at the end; the handlers neither
// read them nor check a body against them. A field added to the answer or parameter types has to
// be added here too, or the description falls behind.
constexpr const char* kCatalogueSchema =
    R"({"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},)"
    R"("driverId":{"type":"string"},"driverType":{"type":"string"},)"
    R"("description":{"type":"string"},"version":{"type":"string"},)"
    R"("localVersion":{"type":"string"},"url":{"type":"string"}}}})";
constexpr const char* kInstallParamSchema =
    R"({"type":"object","properties":{"id":{"type":"string"},"projectId":{"type":"string"},)"
    R"("url":{"type":"string"},"instanceId":{"type":"string"},"groupId":{"type":"string"}}})";
constexpr const char* kInstallInfoSchema =
    R"({"type":"object","properties":{"id":{"type":"string"},"err":{"type":"string"},)"
    R"("download":{"type":"object","properties":{"progress":{"type":"number"},)"
    R"("url":{"type":"string"},"err":{"type":"string"}}},)"
    R"("install":{"type":"object","properties":{"progress":{"type":"number"},)"
    R"("name":{"type":"string"},"err":{"type":"string"}}},)"
    R"("run":{"type":"object","properties":{"progress":{"type":"number"},)"
    R"("name":{"type":"string"},"outInfo":{"type":"string"},"err":{"type":"string"}}}}})";
constexpr const char* kIdSchema = R"({"type":"object","properties":{"id":{"type":"string"}}})";

http::Handler Query(ops::OperationsClient& ops) {
  return [&ops](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string project = GetProjectID(request);
    Ctx ctx = request.Context();
    auto catalogue = co_await catalogue::Query(ops, std::move(ctx), std::move(project));
    if (!catalogue) co_return ResError(request, response, catalogue.error());
    // Created as an explicit array so that an empty catalogue is answered as [] and not as null,
    // which a default JSON value would give. The ordered type keeps the fields in the order they
    // were written.
    auto drivers = nlohmann::ordered_json::array();
    for (const catalogue::DriverInfo& item : catalogue->drivers) drivers.push_back(item);
    // Takes the count the query returned, not the length of the array built above.
    SetCount(response, catalogue->count);
    ResJSON(request, response, 200, drivers);
  };
}

// Which project started each installation, for a day: the operations service answers any id, so
// only the project that started one may read its progress (its package URL may carry a secret).
class InstallOwners {
 public:
  // The sweep runs before the insert and only from 1024 entries on: with 1023 held the entry goes
  // straight in, with 1024 the sweep comes first. The threshold is not a cap, since the entry is
  // added whatever the sweep leaves behind.
  void Remember(const std::string& id, const std::string& project) {
    if (owners_.Len() >= kSweepAbove) owners_.Sweep();
    owners_.Set(id, project);
  }
  // False for an id without an entry as well as for one that another project started, so the
  // caller cannot tell the two cases apart.
  bool Owns(const std::string& project, const std::string& id) const {
    auto owner = owners_.Get(id);
    return owner && *owner == project;
  }

 private:
  static constexpr std::size_t kSweepAbove = 1024;
  // Remember passes no lifetime of its own, so its entries get this default.
  ExpiringCache<std::string, std::string> owners_{{.default_ttl = std::chrono::hours(24)}};
};

http::Handler GetInstallInfo(ops::OperationsClient& ops, std::shared_ptr<InstallOwners> owners) {
  return [&ops, owners](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string id(request.Param("id"));
    // Checked before the service is asked: a foreign id costs no remote call, and the not-found
    // answer does not reveal that the installation exists.
    if (!owners->Owns(GetProjectID(request), id)) {
      co_return ResError(request, response, ErrNotFound());
    }
    Ctx ctx = request.Context();
    auto info = co_await catalogue::GetInstallInfo(ops, std::move(ctx), std::move(id));
    if (!info) co_return ResError(request, response, info.error());
    ResJSON(request, response, 200, *info);
  };
}

// The request's project, not the body's, is the one installed into.
http::Handler Install(ops::OperationsClient& ops, instances::DriverInstanceBase& instances,
                      Ctx background, std::chrono::seconds limit,
                      std::shared_ptr<InstallOwners> owners) {
  return [&ops, &instances, background, limit, owners](
             http::Request& request, http::Response& response) -> asio::awaitable<void> {
    nlohmann::json body;
    if (Status parsed = ParseJSON(request, body); !parsed) {
      co_return ResError(request, response, parsed.error());
    }
    auto read = catalogue::ReadInstallParam(body);
    // Text that is not JSON has already failed above with the parser's error; valid JSON that does
    // not fit the parameters fails here and is answered as a decode failure.
    if (!read) co_return ResError(request, response, internal::DecodeFailure(read.error().Text()));
    catalogue::DriverInstallParam param = std::move(*read);
    // Has to stay after the decoding, which may have filled this field from the body. The context,
    // the installation and the ownership entry below then all use the same project.
    param.project_id = GetProjectID(request);
    // The time limit starts anew for each request, once its body has been accepted; the captured
    // background context itself stays unchanged.
    Ctx ctx = background.WithTimeout(limit).With("projectId", param.project_id);
    // Copied because param is moved into the call below, while the project is still needed after
    // it.
    std::string project = param.project_id;
    auto id = co_await catalogue::Install(ops, instances, std::move(ctx), std::move(param));
    if (!id) co_return ResError(request, response, id.error());
    // Recorded only once there is an id, and before the answer is written, so a caller who has
    // received the id can ask for progress at once.
    owners->Remember(*id, project);
    ResJSON(request, response, 200, IDResult{*id});
  };
}

}  // namespace

void RegisterCatalogueRoutes(const http::RouteGroup& group, ops::OperationsClient& ops,
                             instances::DriverInstanceBase& instances, Ctx background,
                             std::chrono::seconds install_limit) {
  // Both handlers must share this one table: with separate ones, the progress route would find no
  // owner for any id. The handlers keep it alive after this function returns.
  auto owners = std::make_shared<InstallOwners>();
  group.GET("/driver", Query(ops),
            {.summary = "Driver catalogue of the project",
             .description = "The drivers the operations service offers to the project, with the "
                            "available (\"version\") and the installed (\"localVersion\") "
                            "version; \"Count\" holds their number. Operations-service failures: "
                            "400 with codes 130010045-130010048.",
             .params = ProjectParams(),
             .result = {.description = "the catalogue", .schema = kCatalogueSchema},
             .count_header = true});
  group.GET("/installInfo/:id", GetInstallInfo(ops, owners),
            {.summary = "Progress of an installation",
             .description = "The stages \"download\", \"install\" and \"run\" appear as the "
                            "operations service reaches them; \"err\" is set when the "
                            "installation failed. Only the project that started the "
                            "installation (through this service, within a day) reads it; any "
                            "other id answers 100030002. The operations service's failures: 400 "
                            "with code 130010047 and its message.",
             .result = {.description = "the installation progress",
                        .model = "InstallInfo",
                        .schema = kInstallInfoSchema}});
  group.POST(
      "/driver/install", Install(ops, instances, std::move(background), install_limit, owners),
      {.summary = "Install a driver package for a driver instance",
       .body = "DriverInstallParam",
       .body_schema = kInstallParamSchema,
       .description = "The body's \"projectId\" is replaced by the request's project and "
                      "\"groupId\" by the instance's group. No \"instanceId\": 130010049; an "
                      "instance that cannot be read: 130010056. The installation goes on when "
                      "the caller disconnects.",
       .params = ProjectParams(),
       .result = {.description = "the installation id", .model = "IDResult", .schema = kIdSchema}});
}

}  // namespace zolvex::api
