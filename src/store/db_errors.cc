#include "store/db_errors.h"

namespace zolvex::store {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

DbErrorKind Classify(DBKind kind, std::string_view project, const DbFailure& failure) {
  const std::string& message = failure.message;
  switch (kind) {
    case DBKind::kMySQL:
      if (failure.native_code == 1049) return DbErrorKind::kDBNotExist;
      if (failure.native_code == 1146) return DbErrorKind::kTableNotExist;
      // Only a column missing from the written or selected fields is one the table can gain
      // (MySQL says "in 'field list'", MariaDB also "in 'INSERT INTO'"); an unknown column in a
      // condition, an ordering or a grouping is the request's mistake.
      if (failure.native_code == 1054 && !Contains(message, "clause'") &&
          !Contains(message, "in 'group statement'")) {
        return DbErrorKind::kUnknownColumn;
      }
      break;
    case DBKind::kPostgres:
      if (failure.sqlstate == "3F000") return DbErrorKind::kDBNotExist;
      if (failure.sqlstate == "42P01") return DbErrorKind::kTableNotExist;
      if (failure.sqlstate == "42703") return DbErrorKind::kUnknownColumn;
      if (failure.sqlstate == "0A000") return DbErrorKind::kCachePlan;
      break;
    case DBKind::kSqlite:
      if (Contains(message, "no such table:")) return DbErrorKind::kTableNotExist;
      if (Contains(message, "no such column:") || Contains(message, "has no column named")) {
        return DbErrorKind::kUnknownColumn;
      }
      break;
  }
  if (Contains(message, "does not exist")) return DbErrorKind::kLackColumn;
  return DbErrorKind::kOther;
}

namespace {

bool Says(const Error& error, std::initializer_list<std::string_view> phrases) {
  const std::string text = error.Text();
  for (std::string_view phrase : phrases) {
    if (Contains(text, phrase)) return true;
  }
  return false;
}

}  // namespace

bool IsStoreFull(const Error& error) {
  return Says(error, {
                         "database or disk is full",  // SQLite (SQLITE_FULL)
                         "No space left on device",   // the system's, through any of them
                         "could not extend file",     // PostgreSQL (53100 disk_full)
                         "' is full",                 // MySQL 1114 "The table 'x' is full"
                         "Disk full",                 // MySQL 1021
                     });
}

bool IsDuplicateKey(const Error& error) {
  return Says(error, {
                         "UNIQUE constraint failed",  // SQLite
                         "duplicate key value",       // PostgreSQL (23505)
                         "Duplicate entry",           // MySQL 1062
                     });
}

}  // namespace zolvex::store
