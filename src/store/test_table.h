/*
 * Provides one descriptor that mixes plain, nullable and optional columns with a unique index on
 * the id and a named one on the time.
 */
#pragma once

// A small table descriptor for the store's tests.

#include "store/schema.h"

namespace zolvex::store::testing {

inline const TableDesc& TestTable() {
  // Static, so it is built once, on the first call, and the reference stays valid while operations
  // hold it.
  static const TableDesc table{
      "items",
      {
          {.name = "id", .size = 30, .primary_key = true, .comment = "唯一标识"},
          {.name = "name", .comment = "名称"},
          {.name = "status"},
          {.name = "device", .nullable = true, .optional = true},
          {.name = "disable", .type = ColumnType::kBool, .nullable = true},
          {.name = "n", .type = ColumnType::kInt, .nullable = true, .optional = true},
          {.name = "time", .type = ColumnType::kTime, .comment = "创建时间"},
      },
      {
          {.columns = {"id"}, .unique = true},
          {.name = "idx_time", .columns = {"time"}},
      },
  };
  return table;
}

}  // namespace zolvex::store::testing
