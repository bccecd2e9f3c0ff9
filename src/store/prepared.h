#pragma once

// Prepared statements kept per pooled session. Building an operation's SQL is cheap; having the
// database parse it again for every call is not (on PostgreSQL a one-off statement costs a PREPARE
// and a DEALLOCATE round trip besides its execution). Each session keeps its most recently used
// statements, keyed by SQL text and the binding form of each value, and re-executes them with new
// values.
//
// Threading: a cache belongs to one pooled session and is used only by the holder of its lease.
// Includes SOCI: for the store's .cc files only.

#include <soci/soci.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/schema.h"
#include "store/statement.h"

namespace zolvex::store {

// Stable storage for one bound value: SOCI reads it at every execution.
struct BoundValue {
  std::string text;
  long long integer = 0;
  double real = 0;
  soci::indicator ind = soci::i_ok;
};

// How a query's result columns map to values, worked out once per prepared statement and table.
struct ResultColumn {
  std::string name;
  soci::data_type type = soci::dt_string;  // as the driver describes the column
  const Column* column = nullptr;          // the table's descriptor column of that name, if any
};

class PreparedStatement {
 public:
  // Prepares `stmt` on `session`; a query reads its rows into Row(). Throws what SOCI throws.
  PreparedStatement(soci::session& session, const Statement& stmt, bool query);
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  // Executes with `params`, which have the binding forms the statement was prepared with; for a
  // query, true when a first row was fetched.
  bool Execute(const std::vector<Value>& params);
  bool Fetch() { return st_.fetch(); }
  std::int64_t AffectedRows() { return st_.get_affected_rows(); }
  const soci::row& Row() const { return row_; }
  // The result columns of the executed query, mapped to `table`'s descriptor (may be null).
  const std::vector<ResultColumn>& Columns(const TableDesc* table);

 private:
  std::vector<BoundValue> bound_;  // sized once: SOCI keeps pointers into it
  soci::row row_;
  std::vector<ResultColumn> columns_;
  const TableDesc* columns_table_ = nullptr;
  soci::statement st_;  // declared last: destroyed before what it points into
};

// The cache key of a statement: its SQL and the binding form of each value.
std::string StatementKey(const Statement& stmt);

class StatementCache {
 public:
  // Keeps at most `capacity` statements, each for at most `max_age`: a query's result columns are
  // described once, so a column another process adds to the table shows after that age at most.
  StatementCache(std::size_t capacity, std::chrono::steady_clock::duration max_age)
      : capacity_(capacity), max_age_(max_age) {}

  // The prepared form of `stmt` on `session`, prepared now when it is not cached or too old
  // (dropping the least recently used beyond the capacity). Throws what SOCI throws.
  PreparedStatement& Get(soci::session& session, const Statement& stmt, bool query);
  // Drops a statement whose execution failed: its state on the server is unknown.
  void Drop(const PreparedStatement& statement);
  // Drops every statement; called before the session closes and after the schema changed.
  void Clear();
  std::size_t Size() const { return lru_.size(); }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<PreparedStatement> statement;
    std::chrono::steady_clock::time_point prepared;
  };
  std::size_t capacity_;
  std::chrono::steady_clock::duration max_age_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into lru_ keys
};

}  // namespace zolvex::store
