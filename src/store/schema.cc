/*
 * Looks up row values and columns by linear search, giving a null pointer on a miss and otherwise
 * a pointer into the argument, and names indexes.
 */
#include "store/schema.h"

#include "store/value.h"

namespace zolvex::store {

const Value* FindValue(const Row& row, std::string_view column) {
  for (const auto& field : row) {
    if (field.column == column) return &field.value;
  }
  return nullptr;
}

const Column* TableDesc::FindColumn(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const Column* TableDesc::PrimaryKey() const {
  for (const auto& c : columns) {
    if (c.primary_key) return &c;
  }
  return nullptr;
}

std::string IndexName(const TableDesc& table, const Index& index) {
  if (!index.name.empty()) return index.name;
  // Table "task" with first column "owner" gives "idx_task_owner".
  return "idx_" + table.name + "_" +
         (index.columns.empty() ? std::string() : index.columns.front());
}

}  // namespace zolvex::store
