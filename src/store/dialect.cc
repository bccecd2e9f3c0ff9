/*
 * Turns names, table descriptors and bucket keys into SQL for one database, chosen by the kind
 * given at construction. The methods are const and run nothing; they return text or a Fragment, or
 * append to one, so they need no order among themselves. Names that become part of a statement go
 * through Quote, mostly by way of Table, while the catalog queries bind them as values to compare
 * with stored names. Column definitions flow from ColumnType through ColumnDef into CreateTable
 * and AddColumn. For date grouping, BucketPattern picks a fixed pattern that DateBucket then
 * places in the text.
 */
#include "store/dialect.h"

#include <fmt/format.h>

namespace zolvex::store {
namespace {

// A comment of a table descriptor as an SQL string literal.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A doubled quote stays inside the literal: it's becomes 'it''s'. A single one would end the
    // literal early.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// True for a column at any position of any index, unique or not. ColumnType relies on this to give
// such text columns a bounded type on MySQL.
bool Indexed(const TableDesc& table, const Column& column) {
  for (const auto& index : table.indexes) {
    for (const auto& c : index.columns) {
      if (c == column.name) return true;
    }
  }
  return false;
}

// The same bucket spelled for each database. The views point at string literals, so a Bucket may
// be copied and kept freely.
struct Bucket {
  std::string_view postgres, mysql, sqlite;
};

// Accepts only the keys and exact formats listed, so a caller's format text selects a pattern but
// never becomes one. `format` matters for "$dateToString" alone. The spellings differ where the
// databases do: minutes are MI in PostgreSQL, %i in MySQL (where %M is the month's name) and %M in
// SQLite.
std::optional<Bucket> FindBucket(std::string_view key, std::string_view format) {
  if (key == "$hour") return Bucket{"HH24", "%H", "%H"};
  if (key == "$minute") return Bucket{"MI", "%i", "%M"};
  if (key == "$week") return Bucket{"WW", "%U", "%W"};
  if (key == "$month") return Bucket{"MM", "%m", "%m"};
  if (key == "$dayOfWeek") return Bucket{"D", "%w", "%w"};
  if (key == "$dayOfMonth") return Bucket{"DD", "%d", "%d"};
  if (key == "$dayOfYear") return Bucket{"MM-DD", "%m-%d", "%m-%d"};
  if (key != "$dateToString") return std::nullopt;
  if (format == "%Y") return Bucket{"YYYY", "%Y", "%Y"};
  if (format == "%Y-%V") return Bucket{"YYYY-WW", "%Y-%U", "%Y-%W"};
  if (format == "%Y-%m") return Bucket{"YYYY-MM", "%Y-%m", "%Y-%m"};
  if (format == "%Y-%m-%d") return Bucket{"YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"};
  // The seconds are literal zeros, which cuts a time down to its minute: 10:42:17 gives 10:42:00.
  // The requested T comes out as a space.
  if (format == "%Y-%m-%dT%H:%M:00") {
    return Bucket{"YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"};
  }
  if (format == "%Y-%m-%dT%H:00:00") {
    return Bucket{"YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"};
  }
  return std::nullopt;
}

}  // namespace

std::string Dialect::Quote(std::string_view name) const {
  const char q = kind_ == DBKind::kMySQL ? '`' : '"';
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one. With double quotes, "a" is unwrapped and comes back as "a", not quoted twice,
  // while a"b becomes "a""b".
  if (name.size() >= 2 && name.front() == q && name.back() == q) {
    name = name.substr(1, name.size() - 2);
  }
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::string Dialect::Table(std::string_view project, std::string_view table) const {
  // The project is ignored here, so the same table name in two projects gives the same text.
  if (kind_ == DBKind::kSqlite) return Quote(table);
  return Quote(project) + "." + Quote(table);
}

// The argument is placed in the text as it stands, so it must already be quoted. The formatted
// parts are zero-padded and run from year to second, so comparing the texts orders them by time.
std::string Dialect::DateColumn(const std::string& quoted_column) const {
  switch (kind_) {
    case DBKind::kMySQL:
      return "DATE_FORMAT(" + quoted_column + ",'%Y-%m-%d %H:%i:%s')";
    case DBKind::kSqlite:
      return "strftime('%Y-%m-%d %H:%M:%S'," + quoted_column + ")";
    case DBKind::kPostgres:
      break;
  }
  return quoted_column;
}

// The pattern goes between single quotes without escaping, so it must contain none; those from
// BucketPattern don't. Note that strftime takes the pattern first, the other two functions the
// column first.
std::string Dialect::DateBucket(const std::string& quoted_column, std::string_view pattern) const {
  switch (kind_) {
    case DBKind::kMySQL:
      return fmt::format("DATE_FORMAT({},'{}')", quoted_column, pattern);
    case DBKind::kSqlite:
      return fmt::format("strftime('{}',{})", pattern, quoted_column);
    case DBKind::kPostgres:
      break;
  }
  return fmt::format("to_char({},'{}')", quoted_column, pattern);
}

std::optional<std::string> Dialect::BucketPattern(std::string_view key,
                                                  std::string_view format) const {
  auto bucket = FindBucket(key, format);
  if (!bucket) return std::nullopt;
  switch (kind_) {
    case DBKind::kMySQL:
      return std::string(bucket->mysql);
    case DBKind::kSqlite:
      return std::string(bucket->sqlite);
    case DBKind::kPostgres:
      break;
  }
  return std::string(bucket->postgres);
}

// Appends one condition to `out`, adding text and bound values in the order they appear in the
// SQL. PostgreSQL gets each path part as its own argument; the others get a single bound path, so
// the parts a and b become "$.a.b".
void Dialect::JsonPathEquals(const std::string& quoted_column, const std::vector<std::string>& path,
                             const Value& value, Fragment& out) const {
  if (kind_ == DBKind::kPostgres) {
    out.Add("json_extract_path_text(").Add(quoted_column).Add("::json");
    for (const auto& part : path) out.Add(", ").Bind(part);
    out.Add(")");
  } else {
    std::string json_path = "$";
    for (const auto& part : path) json_path += "." + part;
    // MySQL's JSON_EXTRACT keeps the quotes of a string value (on MariaDB the result is plain
    // text), so the value is unquoted to compare with a text.
    out.Add(kind_ == DBKind::kMySQL ? "JSON_UNQUOTE(JSON_EXTRACT(" : "JSON_EXTRACT(")
        .Add(quoted_column)
        .Add(", ")
        .Bind(json_path)
        .Add(kind_ == DBKind::kMySQL ? "))" : ")");
  }
  // In SQL "= NULL" is never true, hence the separate form. It also matches rows where the path is
  // absent, since extraction then yields NULL.
  if (IsNull(value)) {
    out.Add(" IS NULL");
    return;
  }
  out.Add(" = ");
  if (const bool* b = std::get_if<bool>(&value)) {
    // SQLite's json_extract gives 1/0 for booleans; the others give the text true/false.
    if (kind_ == DBKind::kSqlite) {
      out.Bind(Value(*b));
    } else {
      out.Bind(std::string(*b ? "true" : "false"));
    }
    return;
  }
  // The extracted value is text on PostgreSQL, which has no operator comparing text with a number,
  // so numbers are bound as their text: 5 as "5", 1.5 as "1.5".
  if (kind_ == DBKind::kPostgres) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      out.Bind(std::to_string(*i));
      return;
    }
    if (const auto* d = std::get_if<double>(&value)) {
      out.Bind(fmt::format("{}", *d));
      return;
    }
  }
  out.Bind(value);
}

std::string Dialect::IndexName(const TableDesc& table, const Index& index) const {
  // MySQL index names are local to their table, so no prefix is needed there. The store::
  // qualifier reaches the free function; without it the name would find this method. Elsewhere
  // index by_time of table t becomes t_by_time.
  if (kind_ == DBKind::kMySQL || index.name.empty()) return store::IndexName(table, index);
  return table.name + "_" + index.name;
}

std::string Dialect::CreateDatabase(std::string_view project) const {
  switch (kind_) {
    case DBKind::kMySQL:
      return "CREATE DATABASE IF NOT EXISTS " + Quote(project) + " DEFAULT CHARACTER SET utf8mb4";
    case DBKind::kPostgres:
      return "CREATE SCHEMA IF NOT EXISTS " + Quote(project);
    case DBKind::kSqlite:
      break;
  }
  return {};
}

std::string Dialect::ColumnType(const TableDesc& table, const Column& column) const {
  switch (column.type) {
    case ColumnType::kText:
      // A declared size wins on all three databases, indexed or not: size 64 gives varchar(64).
      if (column.size > 0) return fmt::format("varchar({})", column.size);
      if (kind_ == DBKind::kMySQL) {
        // MySQL cannot index unbounded text; indexed text gets the longest utf8mb4 key prefix.
        return (column.primary_key || Indexed(table, column)) ? "varchar(191)" : "longtext";
      }
      return "text";
    case ColumnType::kBool:
      return "boolean";
    case ColumnType::kTime:
      return kind_ == DBKind::kPostgres ? "timestamp" : "datetime";
    case ColumnType::kInt:
      // "bigint" on SQLite too: the same integer affinity, and read back as 64-bit values (an
      // "integer" column is read as 32-bit).
      return "bigint";
    case ColumnType::kFloat:
      return kind_ == DBKind::kPostgres ? "double precision"
                                        : (kind_ == DBKind::kMySQL ? "double" : "real");
  }
  return "text";
}

std::string Dialect::ColumnDef(const TableDesc& table, const Column& column, bool for_add) const {
  std::string def = Quote(column.name) + " " + ColumnType(table, column);
  // NOT NULL is left out for an added column, as existing rows would have nothing to put in it.
  if (!column.nullable && !for_add) def += " NOT NULL";
  // Only MySQL takes the comment inside the definition; for PostgreSQL, CreateTable issues
  // separate statements.
  if (kind_ == DBKind::kMySQL && !column.comment.empty())
    def += " COMMENT " + Literal(column.comment);
  return def;
}

// MySQL gets one statement with the indexes inside it, so the table's IF NOT EXISTS covers them
// too when it is run again. The others get the table first, then one statement per index and, on
// PostgreSQL, per column comment; these refer to the table, so the order must be kept.
std::vector<std::string> Dialect::CreateTable(std::string_view project,
                                              const TableDesc& table) const {
  std::vector<std::string> out;
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Table(project, table.name) + " (";
  bool first = true;
  for (const auto& column : table.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += ColumnDef(table, column, false);
  }
  if (const Column* pk = table.PrimaryKey()) sql += ", PRIMARY KEY (" + Quote(pk->name) + ")";
  if (kind_ == DBKind::kMySQL) {
    for (const auto& index : table.indexes) {
      sql += index.unique ? ", UNIQUE INDEX " : ", INDEX ";
      sql += Quote(IndexName(table, index)) + " (";
      for (std::size_t i = 0; i < index.columns.size(); ++i) {
        // No prefix length is needed here, unlike in CreateIndex: ColumnType has just made unsized
        // indexed text varchar(191).
        sql += (i ? ", " : "") + Quote(index.columns[i]);
      }
      sql += ")";
    }
    sql += ") DEFAULT CHARSET=utf8mb4";
    out.push_back(std::move(sql));
    return out;
  }
  sql += ")";
  out.push_back(std::move(sql));
  for (const auto& index : table.indexes) out.push_back(CreateIndex(project, table, index));
  if (kind_ == DBKind::kPostgres) {
    for (const auto& column : table.columns) {
      if (column.comment.empty()) continue;
      out.push_back("COMMENT ON COLUMN " + Table(project, table.name) + "." + Quote(column.name) +
                    " IS " + Literal(column.comment));
    }
  }
  return out;
}

std::string Dialect::AddColumn(std::string_view project, const TableDesc& table,
                               const Column& column) const {
  return "ALTER TABLE " + Table(project, table.name) + " ADD COLUMN " +
         ColumnDef(table, column, true);
}

std::string Dialect::CreateIndex(std::string_view project, const TableDesc& table,
                                 const Index& index) const {
  std::string cols;
  for (std::size_t i = 0; i < index.columns.size(); ++i) {
    cols += (i ? ", " : "") + Quote(index.columns[i]);
    // An index added to an existing MySQL table may meet an unbounded text column that was
    // created unindexed, as longtext, which MySQL indexes only by a prefix. The prefix is the
    // length an indexed column gets at creation (varchar(191)), so on such a column it is the
    // whole column. Unique indexes keep whole columns: a unique prefix would refuse distinct
    // values.
    const Column* column = table.FindColumn(index.columns[i]);
    // `column` is null when the index names a column the descriptor lacks; the name is then used
    // without a prefix. For an unsized text column `note` in a plain index the result is
    // `note`(191).
    if (kind_ == DBKind::kMySQL && !index.unique && column && column->type == ColumnType::kText &&
        column->size == 0 && !column->primary_key) {
      cols += "(191)";
    }
  }
  std::string name = Quote(IndexName(table, index));
  // MySQL's CREATE INDEX has no IF NOT EXISTS, so repeating this statement fails once the index
  // exists. ListIndexes returns the names already present, to be compared with IndexName.
  if (kind_ == DBKind::kMySQL) {
    return fmt::format("CREATE {}INDEX {} ON {} ({})", index.unique ? "UNIQUE " : "", name,
                       Table(project, table.name), cols);
  }
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})", index.unique ? "UNIQUE " : "",
                     name, Table(project, table.name), cols);
}

// Names are bound unquoted because the catalogs store them bare; passing them through Quote would
// make the comparison fail.
Fragment Dialect::TableExists(std::string_view project, std::string_view table) const {
  Fragment f;
  if (kind_ == DBKind::kSqlite) {
    f.Add("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ")
        .Bind(std::string(table));
    return f;
  }
  f.Add("SELECT table_name FROM information_schema.tables WHERE table_schema = ")
      .Bind(std::string(project))
      .Add(" AND table_name = ")
      .Bind(std::string(table));
  return f;
}

Fragment Dialect::ListColumns(std::string_view project, std::string_view table) const {
  Fragment f;
  if (kind_ == DBKind::kSqlite) {
    f.Add("SELECT name FROM pragma_table_info(").Bind(std::string(table)).Add(")");
    return f;
  }
  f.Add("SELECT column_name FROM information_schema.columns WHERE table_schema = ")
      .Bind(std::string(project))
      .Add(" AND table_name = ")
      .Bind(std::string(table));
  return f;
}

// The result can include indexes the descriptor doesn't list, such as the one behind a primary
// key.
Fragment Dialect::ListIndexes(std::string_view project, std::string_view table) const {
  Fragment f;
  switch (kind_) {
    case DBKind::kSqlite:
      f.Add("SELECT name FROM pragma_index_list(").Bind(std::string(table)).Add(")");
      break;
    case DBKind::kPostgres:
      f.Add("SELECT indexname FROM pg_indexes WHERE schemaname = ")
          .Bind(std::string(project))
          .Add(" AND tablename = ")
          .Bind(std::string(table));
      break;
    case DBKind::kMySQL:
      // The statistics view has a row per indexed column, so without DISTINCT a two-column index
      // would be returned twice.
      f.Add("SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ")
          .Bind(std::string(project))
          .Add(" AND table_name = ")
          .Bind(std::string(table));
      break;
  }
  return f;
}

}  // namespace zolvex::store
