#pragma once

// The SQL that differs between MySQL, PostgreSQL and SQLite: where a project's table lives, how
// identifiers are quoted, date formatting, JSON paths, date buckets and DDL from a table
// descriptor. Identifiers are always quoted here; values never appear in the text (statements bind
// them).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema.h"
#include "store/statement.h"

namespace zolvex::store {

enum class DBKind { kMySQL, kPostgres, kSqlite };

class Dialect {
 public:
  explicit Dialect(DBKind kind) : kind_(kind) {}
  DBKind Kind() const { return kind_; }

  // Quotes a name as an identifier: backticks on MySQL, double quotes elsewhere, an embedded quote
  // character doubled. A name already enclosed in that quote character is unwrapped first.
  std::string Quote(std::string_view name) const;
  // "project"."table" on MySQL and PostgreSQL, "table" alone on SQLite.
  std::string Table(std::string_view project, std::string_view table) const;

  // A time column as compared with "YYYY-MM-DD HH:MM:SS" texts.
  std::string DateColumn(const std::string& quoted_column) const;
  // A time column formatted by a bucket pattern of this database.
  std::string DateBucket(const std::string& quoted_column, std::string_view pattern) const;
  // The pattern of a date bucket of "groupBy" (key "$hour"..., or "$dateToString" with `format`);
  // nullopt for keys and formats that have none.
  std::optional<std::string> BucketPattern(std::string_view key, std::string_view format) const;

  // `column`'s JSON value at `path` (the parts after the column) equals `value` (null: IS NULL).
  void JsonPathEquals(const std::string& quoted_column, const std::vector<std::string>& path,
                      const Value& value, Fragment& out) const;

  // ---- DDL ----
  // The name of an index in this database. PostgreSQL and SQLite scope index names to a schema or
  // database rather than a table, so there a named index is prefixed with its table's name.
  std::string IndexName(const TableDesc& table, const Index& index) const;
  // CREATE DATABASE / SCHEMA IF NOT EXISTS; empty on SQLite.
  std::string CreateDatabase(std::string_view project) const;
  // Statements creating the table with its keys, indexes and comments, run in this order.
  std::vector<std::string> CreateTable(std::string_view project, const TableDesc& table) const;
  // Adds a missing column; always nullable, since the table's existing rows have no value for it.
  std::string AddColumn(std::string_view project, const TableDesc& table,
                        const Column& column) const;
  std::string CreateIndex(std::string_view project, const TableDesc& table,
                          const Index& index) const;
  // Queries returning one row per existing table / column name / index name (first column).
  Fragment TableExists(std::string_view project, std::string_view table) const;
  Fragment ListColumns(std::string_view project, std::string_view table) const;
  Fragment ListIndexes(std::string_view project, std::string_view table) const;

 private:
  std::string ColumnType(const TableDesc& table, const Column& column) const;
  std::string ColumnDef(const TableDesc& table, const Column& column, bool for_add) const;

  DBKind kind_;
};

}  // namespace zolvex::store
