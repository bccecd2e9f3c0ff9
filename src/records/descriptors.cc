#include "records/descriptors.h"

namespace zolvex::records {
namespace {

using store::Column;
using store::ColumnType;
using store::Index;
using store::TableDesc;

constexpr auto kText = ColumnType::kText;
constexpr auto kBool = ColumnType::kBool;
constexpr auto kTime = ColumnType::kTime;

// The id column every record table starts with; `size` 0 means unbounded text.
Column IdColumn(int size, const char* comment) {
  return Column{.name = "id", .type = kText, .size = size, .primary_key = true, .comment = comment};
}

// Required text of a plain field: NOT NULL, written even when empty.
Column Text(const char* name, const char* comment) {
  return Column{.name = name, .type = kText, .comment = comment};
}

// A nullable column behind an optional field: absent is NULL.
Column Optional(const char* name, ColumnType type, const char* comment, int size = 0) {
  return Column{.name = name,
                .type = type,
                .size = size,
                .nullable = true,
                .optional = true,
                .comment = comment};
}

// A nullable column behind a plain field: written as empty text when absent.
Column NullableText(const char* name, const char* comment) {
  return Column{.name = name, .type = kText, .nullable = true, .comment = comment};
}

Column Time(const char* name, const char* comment) {
  return Column{.name = name, .type = kTime, .comment = comment};
}

Index UniqueId() { return Index{.columns = {"id"}, .unique = true}; }

}  // namespace

const TableDesc& DriverInstanceTable() {
  static const TableDesc table{
      "driver_instance",
      {
          IdColumn(0, "驱动实例唯一标识"),
          Text("name", "驱动实例名称"),
          Text("groupId", "驱动实例组唯一标识"),
          Text("driverType", "驱动类型"),
          Optional("debug", kBool, "驱动调试"),
          Optional("IsDriverTemplate", kBool, "是否是驱动模板"),
          Text("runMode", "运行模式(one:单实例,cluster:集群,node:集群节点)"),
          Optional("userId", kText, "用户id", 24),
          Optional("disable", kBool, "禁用状态"),
          Optional("device", kText, "设备配置"),
          Optional("template", kText, "模板配置"),
          // Optional in the record but required by the table: a record without a distribution
          // is rejected by the database.
          Column{.name = "distributed", .type = kText, .optional = true, .comment = "驱动实例分布"},
          NullableText("autoReload", "自动重载"),
          Column{.name = "createTime",
                 .type = kTime,
                 .auto_create_time = true,
                 .comment = "驱动实例创建时间"},
      },
      {UniqueId(), Index{.columns = {"name"}, .unique = true}},
  };
  return table;
}

const TableDesc& DriverInstructTable() {
  static const TableDesc table{
      "driver_instruct",
      {
          IdColumn(30, "唯一标识"),
          Text("user", "用户ID"),
          NullableText("table", "表名"),
          Optional("tableData", kText, "工作表数据ID数组"),
          Optional("command", kText, "指令数据"),
          Optional("tag", kText, "数据点"),
          Time("time", "创建时间"),
      },
      {UniqueId(), Index{.name = "idx_time", .columns = {"time"}}},
  };
  return table;
}

const TableDesc& DriverInstructLogTable() {
  static const TableDesc table{
      "driver_instruct_log",
      {
          IdColumn(30, "唯一标识"),
          Text("type", "类型"),
          Text("serialNo", "流水号"),
          Text("status", "状态"),
          NullableText("desc", "描述"),
          Time("time", "创建时间"),
      },
      {UniqueId(), Index{.name = "idx_serialno", .columns = {"serialNo"}},
       Index{.name = "idx_time", .columns = {"time"}}},
  };
  return table;
}

const TableDesc& DriverInstructRelationTable() {
  static const TableDesc table{
      "driver_instruct_relations",
      {
          IdColumn(30, "唯一标识"),
          Text("instructid", "驱动指令id"),
          Text("serialNo", "流水号"),
      },
      // Relations are looked up by instruct id (a listing's status lines, every archive batch,
      // restores): without this index each lookup reads the whole table.
      {UniqueId(), Index{.name = "idx_serialno", .columns = {"serialNo"}},
       Index{.name = "idx_instructid", .columns = {"instructid"}}},
  };
  return table;
}

const TableDesc& DriverEventTable() {
  static const TableDesc table{
      "driver_event",
      {
          IdColumn(30, "唯一标识"),
          Text("event", "事件ID"),
          Text("table", "表id"),
          Text("tableData", "记录ID"),
          Optional("data", kText, "事件数据"),
          Optional("dataType", kText, "事件数据类型"),
          Time("time", "创建时间"),
      },
      {UniqueId()},
  };
  return table;
}

}  // namespace zolvex::records
