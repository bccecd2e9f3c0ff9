// Fuzz check of the SQL builder: arbitrary project ids and query options must never put request
// text into a statement outside quoted identifiers or bound values.
//
// Built with GCC like the service (its headers need C++23 library features clang 14 lacks) and
// called through a C entry point from the libFuzzer driver, which clang builds.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "store/dialect.h"
#include "store/query_option.h"
#include "store/sql_builder.h"

namespace {

using namespace zolvex::store;

const TableDesc& Table() {
  static const TableDesc table{"items",
                               {{.name = "id", .size = 30, .primary_key = true},
                                {.name = "name"},
                                {.name = "device", .nullable = true, .optional = true},
                                {.name = "time", .type = ColumnType::kTime}},
                               {{.columns = {"id"}, .unique = true}}};
  return table;
}

[[noreturn]] void Violation(const char* what, const std::string& sql) {
  std::fprintf(stderr, "SQL builder invariant broken: %s\n%s\n", what, sql.c_str());
  std::abort();
}

bool AllowedWord(std::string_view w) {
  static const std::set<std::string_view> kWords = {
      "SELECT",   "DISTINCT", "FROM",         "WHERE",        "AND",
      "OR",       "NOT",      "IN",           "IS",           "NULL",
      "LIKE",     "GROUP",    "BY",           "ORDER",        "ASC",
      "DESC",     "LIMIT",    "OFFSET",       "AS",           "COUNT",
      "SUM",      "AVG",      "MAX",          "MIN",          "DATE_FORMAT",
      "strftime", "to_char",  "JSON_EXTRACT", "JSON_UNQUOTE", "json_extract_path_text",
      "json",     "counted",  "UPDATE",       "SET",          "DELETE",
      "INSERT",   "INTO",     "VALUES"};
  if (kWords.count(w)) return true;
  if (!w.empty() && w[0] >= '0' && w[0] <= '9') return true;  // numbers we formatted
  if (w.size() > 1 && w[0] == 'p') {
    for (char c : w.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

bool AllowedLiteral(DBKind kind, std::string_view literal) {
  Dialect dialect(kind);
  if (literal == "%Y-%m-%d %H:%i:%s" || literal == "%Y-%m-%d %H:%M:%S") return true;
  for (const char* key :
       {"$hour", "$minute", "$week", "$month", "$dayOfWeek", "$dayOfMonth", "$dayOfYear"}) {
    if (dialect.BucketPattern(key, "") == literal) return true;
  }
  for (const char* format :
       {"%Y", "%Y-%V", "%Y-%m", "%Y-%m-%d", "%Y-%m-%dT%H:%M:00", "%Y-%m-%dT%H:00:00"}) {
    if (dialect.BucketPattern("$dateToString", format) == literal) return true;
  }
  return false;
}

// Outside quoted identifiers only our own keywords, numbers, placeholders, punctuation and our own
// date patterns may appear; the number of placeholders matches the bound values.
void Check(DBKind kind, const Statement& st) {
  const char quote = kind == DBKind::kMySQL ? '`' : '"';
  const std::string& sql = st.sql;
  std::size_t placeholders = 0;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !AllowedWord(word)) Violation(("unexpected word " + word).c_str(), sql);
    word.clear();
  };
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (static_cast<unsigned char>(c) < 0x20) Violation("control character", sql);
    if (c == quote) {
      flush();
      for (++i;; ++i) {
        if (i >= sql.size()) Violation("unterminated identifier", sql);
        if (sql[i] == quote) {
          if (i + 1 < sql.size() && sql[i + 1] == quote) {
            ++i;
            continue;
          }
          break;
        }
        if (sql[i] == ':' || sql[i] == '\'') Violation("parameter or quote in identifier", sql);
      }
      continue;
    }
    if (c == '\'') {
      flush();
      std::size_t end = sql.find('\'', i + 1);
      if (end == std::string::npos) Violation("unterminated literal", sql);
      if (!AllowedLiteral(kind, std::string_view(sql).substr(i + 1, end - i - 1))) {
        Violation("unexpected literal", sql);
      }
      i = end;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == 'p') ++placeholders;
    // A point, plus or minus continues a word (numbers such as 1.5 or 1e+20), never starts one.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
        ((c == '.' || c == '+' || c == '-') && !word.empty())) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  if (placeholders != st.params.size()) Violation("placeholders and values differ", sql);
}

// The shape of a statement (identifiers and numbers collapsed), hashed: what tells libFuzzer that
// an input reached something new, since this code is not instrumented for coverage.
std::uint32_t Shape(const std::string& sql) {
  std::uint32_t h = 2166136261u;
  char quote_state = 0;
  for (char c : sql) {
    if (quote_state) {
      if (c == quote_state) quote_state = 0;
      continue;
    }
    if (c == '`' || c == '"') {
      quote_state = c;
      c = 'I';
    } else if (c >= '0' && c <= '9') {
      c = 'N';
    }
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return h;
}

}  // namespace

extern "C" void ZolvexFuzzSqlBuilder(const std::uint8_t* data, std::size_t size,
                                     std::uint32_t* features, std::size_t* count) {
  std::size_t max = *count;
  *count = 0;
  auto note = [&](std::uint32_t feature) {
    if (*count < max) features[(*count)++] = feature;
  };
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string project(newline == std::string_view::npos ? "p1" : input.substr(0, newline));
  std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return;
  auto option = QueryOption::FromJson(parsed);
  if (!option) return note(1);
  for (DBKind kind : {DBKind::kMySQL, DBKind::kPostgres, DBKind::kSqlite}) {
    Dialect dialect(kind);
    for (bool record : {true, false}) {
      SqlBuilder builder(dialect, project, Table(), record);
      auto check = [&](const zolvex::Result<Statement>& st) {
        if (!st) return note(2);
        Check(kind, *st);
        note(Shape(st->sql));
      };
      check(builder.Select(*option));
      check(builder.CountMatching(*option, true));
      check(builder.DeleteFilter(option->filter));
      check(builder.UpdateFilter(Row{{"name", std::string("x")}}, option->filter));
    }
  }
}
