/*
 * Keeps driver instance records in the model and ties them to their running containers. Writes
 * check the schema or its name, convert it to an entity and hand it to the model; reads convert
 * back and may add the user or the container state. The group queries share Select, which goes
 * either through Query or straight to the model. Container names tie the two sides together:
 * Delete and AddStates both build them with ContainerName.
 */
#include "instances/driver_instance_base.h"

#include <map>

#include "common/ids.h"
#include "log/log.h"
#include "ops/operations.h"
#include "platform/client.h"
#include "records/convert.h"

namespace zolvex::instances {
namespace {

using records::DriverInstance;
using records::DriverInstanceSchema;
using records::FailField;
using Instances = std::vector<DriverInstanceSchema>;

// Run environments whose containers are named after project, instance and driver type.
bool NamesByInstance(const std::string& run_env) {
  // In any other environment AddStates looks a service up by the instance's own name.
  return run_env == "k3s" || run_env == "docker" || run_env == "windows";
}

// Builds a projection: {"id", "name"} becomes {"id": 1, "name": 1}.
nlohmann::json Columns(std::initializer_list<const char*> names) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* name : names) out[name] = 1;
  return out;
}

// The columns of the group selections (built outside the coroutines: GCC 12 refuses braced lists
// in them).
nlohmann::json GroupColumns() {
  return Columns({"id", "name", "device", "runMode", "driverType", "groupId", "distributed",
                  "disable", "debug", "autoReload"});
}
nlohmann::json OneOrClusterColumns() {
  return Columns({"id", "name", "device", "driverType", "groupId", "distributed", "disable",
                  "debug", "autoReload"});
}
nlohmann::json DisabledColumns() {
  return Columns({"id", "name", "device", "groupId", "distributed", "debug", "autoReload"});
}

}  // namespace

// Reports the first failure in the order type, run mode, distribution. The distribution is not
// checked for mode "node": an empty one passes there, but fails with kCodeDistributed for "one" or
// "cluster".
Status CheckNewInstance(const DriverInstanceSchema& schema) {
  if (schema.driver_type.empty()) {
    return Fail(FailField(kCodeDriverType, "driverType", "驱动类型不能为空"));
  }
  const std::string& mode = schema.run_mode;
  if (mode != "one" && mode != "cluster" && mode != "node") {
    return Fail(FailField(kCodeRunMode, "runMode", "运行模式不是[one,cluster,node]之一"));
  }
  const std::string& split = schema.distributed;
  if (mode != "node" && split != "all" && split != "average" && split != "customized") {
    return Fail(
        FailField(kCodeDistributed, "distributed", "分配方式不是[all,average,customized]之一"));
  }
  return {};
}

// Project "p1", id "abc" and type "modbus" give "p1-abc-modbus". Changing the format breaks the
// match with containers that already run under the old names.
std::string ContainerName(const std::string& project, const DriverInstanceSchema& schema) {
  return project + "-" + schema.id + "-" + schema.driver_type;
}

// Fills in missing ids, validates, then stores. The schema is the caller's object, so generated
// ids are visible there afterwards, even when a later check fails.
asio::awaitable<Status> DriverInstanceBase::Create(Ctx ctx, std::string project,
                                                   std::string user_id,
                                                   DriverInstanceSchema* schema) {
  if (schema == nullptr) co_return Fail(FailWithCode(kCodeEmptyRecord, "数据为空"));
  if (schema->id.empty()) schema->id = NewObjectId();
  // An instance created without a group gets a new group id of its own.
  if (schema->group_id.empty()) schema->group_id = NewObjectId();
  if (Status checked = CheckNewInstance(*schema); !checked) co_return checked;
  // `ctx` and `project` are copied into these checks and moved only into the last call, which is
  // their final use.
  if (Status id = co_await model_.CheckID(ctx, project, schema->id); !id) co_return id;
  if (Status name = co_await model_.CheckName(ctx, project, schema->id, schema->name); !name) {
    co_return name;
  }
  // The user comes from the `user_id` argument alone; one sent in the schema is dropped, also when
  // `user_id` is empty.
  schema->user.reset();
  if (!user_id.empty()) {
    nlohmann::json user = nlohmann::json::object();
    user["id"] = user_id;
    schema->user = std::move(user);
  }
  auto entity = schema->ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  co_return co_await model_.Create(std::move(ctx), std::move(project), &*entity);
}

asio::awaitable<Status> DriverInstanceBase::Update(Ctx ctx, std::string project, std::string id,
                                                   DriverInstanceSchema schema,
                                                   UpdateFields fields) {
  // The id argument wins over an id in the body, so a body cannot redirect the change to another
  // record.
  schema.id = id;
  // An empty name counts as not sent, so there is nothing to check.
  if (!schema.name.empty()) {
    if (Status name = co_await model_.CheckName(ctx, project, id, schema.name); !name) {
      co_return name;
    }
  }
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  // A flag the body left out keeps its stored value instead of being written as false.
  if (!fields.disable) entity->disable.reset();
  if (!fields.is_driver_template) entity->is_driver_template.reset();
  auto updated =
      co_await model_.Update(std::move(ctx), std::move(project), std::move(id), std::move(*entity));
  if (!updated) co_return Fail(std::move(updated.error()));
  co_return Status{};
}

// Unlike Update, takes no list of sent fields: flags go to the model as the schema gives them.
// Only the creation time is filled in from the stored record.
asio::awaitable<Status> DriverInstanceBase::Replace(Ctx ctx, std::string project, std::string id,
                                                    DriverInstanceSchema schema) {
  schema.id = id;
  if (!schema.name.empty()) {
    if (Status name = co_await model_.CheckName(ctx, project, id, schema.name); !name) {
      co_return name;
    }
  }
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  if (!entity->create_time) {
    // A replacement without "createTime" keeps the stored one (a new row gets the insertion
    // time).
    auto stored = co_await model_.Get(ctx, project, id);
    // A missing record is fine here and may show as ErrNotFound or as an empty id. Any other error
    // stops before the write, which would otherwise lose the stored time.
    if (!stored && !stored.error().Is(ErrNotFound())) co_return Fail(std::move(stored.error()));
    if (stored && !stored->id.empty()) entity->create_time = stored->create_time;
  }
  auto replaced = co_await model_.Replace(std::move(ctx), std::move(project), std::move(id),
                                          std::move(*entity));
  if (!replaced) co_return Fail(std::move(replaced.error()));
  co_return Status{};
}

// Returns the record with its user filled in from the platform. A failed user lookup fails the
// whole call with kCodeUser; a null answer leaves the schema's user as converted.
asio::awaitable<Result<DriverInstanceSchema>> DriverInstanceBase::Get(Ctx ctx, std::string project,
                                                                      std::string id) {
  auto entity = co_await model_.Get(ctx, project, std::move(id));
  if (!entity) co_return Fail(std::move(entity.error()));
  // The model can also report a missing record as an entity with an empty id, so success alone
  // does not prove that it exists.
  if (entity->id.empty()) co_return Fail(ErrNotFound());
  DriverInstanceSchema schema;
  if (Status converted = schema.FromEntity(*entity); !converted) {
    co_return Fail(std::move(converted.error()));
  }
  if (entity->user_id && !entity->user_id->empty()) {
    nlohmann::json user;
    auto got = co_await api_.GetUser(std::move(ctx), std::move(project), *entity->user_id,
                                     platform::Into(user));
    if (!got) co_return Fail(WrapWithCode(got.error(), kCodeUser));
    if (!user.is_null()) schema.user = std::move(user);
  }
  co_return schema;
}

// The stored record alone, without the user lookup. There is no test for an empty id as in Get, so
// callers have to look at the id themselves.
asio::awaitable<Result<DriverInstanceSchema>> DriverInstanceBase::GetRecord(Ctx ctx,
                                                                            std::string project,
                                                                            std::string id) {
  auto entity = co_await model_.Get(std::move(ctx), std::move(project), std::move(id));
  if (!entity) co_return Fail(std::move(entity.error()));
  DriverInstanceSchema schema;
  if (Status converted = schema.FromEntity(*entity); !converted) {
    co_return Fail(std::move(converted.error()));
  }
  co_return schema;
}

asio::awaitable<Status> DriverInstanceBase::Delete(Ctx ctx, std::string project, std::string id) {
  // Read before deleting: the container's name needs the driver type, which is gone with the
  // record.
  auto entity = co_await model_.Get(ctx, project, id);
  if (!entity) co_return Fail(std::move(entity.error()));
  if (entity->id.empty()) co_return Fail(ErrNotFound());
  // The record goes first. An error from the container removal after it is returned although the
  // record is already deleted.
  if (Status deleted = co_await model_.Delete(ctx, project, id); !deleted) co_return deleted;
  DriverInstanceSchema schema;
  // Only the two fields ContainerName reads are filled in.
  schema.id = entity->id;
  schema.driver_type = entity->driver_type;
  ops::OpsCodes codes{kCodeRemoveSign, kCodeRemoveDecode, kCodeRemoveRemote};
  co_return co_await ops_.RemoveDriver(std::move(ctx), ContainerName(project, schema), codes);
}

// Lists instances and, if the projection has "state": 1, adds the state and version of their
// containers. "state" is taken out before the model sees the projection, whatever its value.
asio::awaitable<Result<InstanceListing>> DriverInstanceBase::Query(Ctx ctx, std::string project,
                                                                   store::QueryOption option) {
  nlohmann::json state;
  if (option.project.is_object()) {
    if (auto it = option.project.find("state"); it != option.project.end()) {
      // Copied before the erase, which invalidates the iterator.
      state = *it;
      option.project.erase(it);
    }
  }
  auto listing = co_await model_.Query(ctx, project, std::move(option));
  if (!listing) co_return Fail(std::move(listing.error()));
  // Only the number 1 asks for the states (true does not).
  if (state.is_number() && state.get<double>() == 1) {
    if (Status added = co_await AddStates(std::move(ctx), project, listing->items); !added) {
      co_return Fail(std::move(added.error()));
    }
  }
  co_return std::move(*listing);
}

// Fetches the service list once and matches it to the items by name. If the list cannot be
// fetched, the error fails the whole query instead of leaving states empty.
asio::awaitable<Status> DriverInstanceBase::AddStates(Ctx ctx, const std::string& project,
                                                      Instances& items) {
  ops::OpsCodes codes{kCodeStatesSign, kCodeStatesDecode, kCodeStatesRemote};
  auto info = co_await ops_.Services(ctx, codes);
  if (!info) co_return Fail(std::move(info.error()));
  log::Debug(ctx, "容器状态列表:{{RunEnv:{} Services:{} 项}}", info->run_env,
             info->services.size());
  std::map<std::string, const ops::ServiceJson*> by_name;
  // The map points into info->services, which must stay unchanged while the map is used. If two
  // services share a name, the later one wins.
  for (const auto& service : info->services) by_name[service.name] = &service;
  for (auto& item : items) {
    // Built from the item's own fields: an item loaded without its id or driver type yields a name
    // that matches no container and is shown as "none".
    const std::string name =
        NamesByInstance(info->run_env) ? ContainerName(project, item) : item.name;
    log::Debug(ctx, "driverInstanceSchemas:{{ID:{} Name:{}}} name:{}", item.id, item.name, name);
    auto found = by_name.find(name);
    item.state = found == by_name.end() ? "none" : found->second->state;
    // An instance without a container still gets a version, this fixed one.
    item.version = found == by_name.end() ? "v4.0.0" : found->second->version;
  }
  co_return Status{};
}

// With `business` the query goes through Query, which handles a "state" column; without it the
// model is asked directly. Page data of the listing is dropped and just the items are returned.
asio::awaitable<Result<Instances>> DriverInstanceBase::Select(Ctx ctx, std::string project,
                                                              nlohmann::json filter,
                                                              nlohmann::json columns,
                                                              bool business) {
  store::QueryOption option;
  option.filter = std::move(filter);
  option.project = std::move(columns);
  // A placeholder, since both branches below assign it.
  Result<InstanceListing> listing = Fail(Error("not queried"));
  if (business) {
    listing = co_await Query(std::move(ctx), std::move(project), std::move(option));
  } else {
    listing = co_await model_.Query(std::move(ctx), std::move(project), std::move(option));
  }
  if (!listing) co_return Fail(std::move(listing.error()));
  co_return std::move(listing->items);
}

asio::awaitable<Result<Instances>> DriverInstanceBase::QueryInstance(Ctx ctx, std::string project,
                                                                     std::string group_id) {
  nlohmann::json filter = nlohmann::json::object();
  filter["groupId"] = group_id;
  auto found =
      co_await Select(std::move(ctx), std::move(project), std::move(filter), GroupColumns(), false);
  // An empty group is an error here, while a failed query passes through unchanged in `found`.
  if (found && found->empty())
    co_return Fail(FailWithCode(kCodeNoInstance, "未查到对应的驱动实例"));
  co_return found;
}

asio::awaitable<Result<Instances>> DriverInstanceBase::QueryOneOrClusterInstance(
    Ctx ctx, std::string project, std::string group_id) {
  nlohmann::json filter = nlohmann::json::object();
  filter["groupId"] = group_id;
  // Indexing creates the inner object, giving {"groupId": ..., "runMode": {"$ne": "node"}}. The
  // run mode is filtered on but is not among the selected columns.
  filter["runMode"]["$ne"] = "node";
  auto found = co_await Select(std::move(ctx), std::move(project), std::move(filter),
                               OneOrClusterColumns(), true);
  if (found && found->empty())
    co_return Fail(FailWithCode(kCodeNoInstance, "未查到对应的驱动实例"));
  co_return found;
}

// Returns just the ids. Unlike the two queries above, finding nothing is a normal result and gives
// an empty list.
asio::awaitable<Result<std::vector<std::string>>> DriverInstanceBase::QueryDisabledInstance(
    Ctx ctx, std::string project, std::string group_id) {
  nlohmann::json filter = nlohmann::json::object();
  filter["groupId"] = group_id;
  filter["disable"] = true;
  auto found = co_await Select(std::move(ctx), std::move(project), std::move(filter),
                               DisabledColumns(), true);
  if (!found) co_return Fail(std::move(found.error()));
  std::vector<std::string> ids;
  for (const auto& item : *found) ids.push_back(item.id);
  co_return ids;
}

}  // namespace zolvex::instances
