#include "store/prepared.h"

#include "store/local_time.h"

namespace zolvex::store {
namespace {

// How a value is bound: as text (also null and date-times), as an integer (also booleans) or as a
// double. Statements whose values bind alike share a prepared form.
char Form(const Value& v) {
  if (std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v)) return 'i';
  if (std::holds_alternative<double>(v)) return 'd';
  return 's';
}

void AppendStatementKey(const Statement& stmt, std::string& key) {
  key.reserve(key.size() + stmt.sql.size() + 2 + stmt.params.size());
  key += stmt.sql;
  key += '\x02';  // never part of the SQL: placeholders are numbered before this point
  for (const auto& v : stmt.params) key += Form(v);
}

}  // namespace

std::string StatementKey(const Statement& stmt) {
  std::string key;
  AppendStatementKey(stmt, key);
  return key;
}

PreparedStatement::PreparedStatement(soci::session& session, const Statement& stmt, bool query)
    : bound_(stmt.params.size()), st_(session) {
  if (query) st_.exchange(soci::into(row_));
  for (std::size_t i = 0; i < stmt.params.size(); ++i) {
    BoundValue& b = bound_[i];
    switch (Form(stmt.params[i])) {
      case 'i':
        st_.exchange(soci::use(b.integer));
        break;
      case 'd':
        st_.exchange(soci::use(b.real));
        break;
      default:
        st_.exchange(soci::use(b.text, b.ind));
        break;
    }
  }
  st_.alloc();
  st_.prepare(stmt.sql);
  st_.define_and_bind();
}

bool PreparedStatement::Execute(const std::vector<Value>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    BoundValue& b = bound_[i];
    const Value& v = params[i];
    if (IsNull(v)) {
      b.text.clear();
      b.ind = soci::i_null;
    } else if (const bool* flag = std::get_if<bool>(&v)) {
      b.integer = *flag ? 1 : 0;
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      b.integer = *n;
    } else if (const auto* d = std::get_if<double>(&v)) {
      b.real = *d;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      b.text = *s;
      b.ind = soci::i_ok;
    } else if (const auto* t = std::get_if<Timestamp>(&v)) {
      b.text = FormatLocal(*t);
      b.ind = soci::i_ok;
    }
  }
  return st_.execute(true);
}

const std::vector<ResultColumn>& PreparedStatement::Columns(const TableDesc* table) {
  // The result's shape is described once, at the first execution, so it holds for the life of the
  // statement; only the descriptor it is matched with may change between calls.
  if (columns_.size() != row_.size() || columns_table_ != table) {
    columns_.clear();
    columns_.reserve(row_.size());
    for (std::size_t i = 0; i < row_.size(); ++i) {
      ResultColumn c;
      const soci::column_properties& properties = row_.get_properties(i);
      c.name = properties.get_name();
      c.type = properties.get_data_type();
      c.column = table ? table->FindColumn(c.name) : nullptr;
      columns_.push_back(std::move(c));
    }
    columns_table_ = table;
  }
  return columns_;
}

PreparedStatement& StatementCache::Get(soci::session& session, const Statement& stmt, bool query) {
  // The key is assembled in a buffer the thread keeps: a lookup allocates nothing. (A buffer grown
  // by a huge statement is not kept.)
  thread_local std::string key;
  if (key.capacity() > (std::size_t{1} << 16)) std::string().swap(key);
  key.clear();
  AppendStatementKey(stmt, key);
  key += query ? 'q' : 'x';
  auto now = std::chrono::steady_clock::now();
  if (auto it = index_.find(key); it != index_.end()) {
    auto entry = it->second;
    if (now - entry->prepared <= max_age_) {
      lru_.splice(lru_.begin(), lru_, entry);
      return *entry->statement;
    }
    index_.erase(it);
    lru_.erase(entry);
  }
  auto statement = std::make_unique<PreparedStatement>(session, stmt, query);
  lru_.push_front(Entry{key, std::move(statement), now});
  index_.emplace(lru_.front().key, lru_.begin());
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  return *lru_.front().statement;
}

void StatementCache::Drop(const PreparedStatement& statement) {
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->statement.get() == &statement) {
      index_.erase(it->key);
      lru_.erase(it);
      return;
    }
  }
}

void StatementCache::Clear() {
  index_.clear();
  lru_.clear();
}

}  // namespace zolvex::store
