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

DbOutage OutageOf(DBKind kind, const DbFailure& failure) {
  const std::string& message = failure.message;
  switch (kind) {
    case DBKind::kMySQL:
      // Client: cannot connect (2002, 2003), server gone or lost (2006, 2013); server: shutting
      // down (1053), disk or table full (1021, 1114).
      switch (failure.native_code) {
        case 2002:
        case 2003:
        case 2006:
        case 2013:
        case 1053:
          return DbOutage::kUnreachable;
        case 1021:
        case 1114:
          return DbOutage::kFull;
        default:
          break;
      }
      break;
    case DBKind::kPostgres:
      // Class 08: connection exceptions; 57P01-57P03: shut down by the administrator, crashed,
      // cannot connect now (starting or stopping); 53100: disk full.
      if (failure.sqlstate.starts_with("08") || failure.sqlstate == "57P01" ||
          failure.sqlstate == "57P02" || failure.sqlstate == "57P03") {
        return DbOutage::kUnreachable;
      }
      if (failure.sqlstate == "53100") return DbOutage::kFull;
      break;
    case DBKind::kSqlite:
      // SQLITE_FULL (13), also as an extended code; a file that cannot be opened (14).
      if ((failure.native_code & 0xff) == 13) return DbOutage::kFull;
      if ((failure.native_code & 0xff) == 14) return DbOutage::kUnreachable;
      if (Contains(message, "database or disk is full")) return DbOutage::kFull;
      break;
  }
  // Texts of failures to connect, or of a connection the server dropped, that come without a
  // code (libpq, the pool's reconnect).
  for (std::string_view text : {"Cannot establish connection", "server closed the connection",
                                "no connection to the server", "could not connect to server",
                                "Connection refused", "terminating connection"}) {
    if (Contains(message, text)) return DbOutage::kUnreachable;
  }
  return DbOutage::kNone;
}

}  // namespace zolvex::store
