#pragma once

// Table descriptors: what the store needs to know of a record kind to create its table, add
// missing columns and indexes, and map rows. Record modules describe their tables with these; no
// SQL is written per record kind.

#include <string>
#include <string_view>
#include <vector>

namespace zolvex::store {

enum class ColumnType { kText, kBool, kTime, kInt, kFloat };

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  int size = 0;           // most characters of a text column; 0: unbounded
  bool nullable = false;  // the column accepts NULL
  // The field behind the column is optional: absent means NULL, and a present value counts as set
  // even when empty. A plain field counts as set only when non-empty (non-zero, true).
  bool optional = false;
  bool primary_key = false;
  bool auto_create_time = false;  // a missing value is replaced by the insertion time
  std::string comment;
};

struct Index {
  std::string name;  // empty: "idx_<table>_<first column>"
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDesc {
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;

  const Column* FindColumn(std::string_view column) const;
  const Column* PrimaryKey() const;
};

// The name an index gets in the database: its own name, or "idx_<table>_<column>" for an unnamed
// one.
std::string IndexName(const TableDesc& table, const Index& index);

}  // namespace zolvex::store
