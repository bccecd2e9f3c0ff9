#pragma once

// The database errors the store reacts to: a project's database or schema is missing, its table is
// missing, a column is unknown or lacking, or PostgreSQL dropped a cached plan. Classified from the
// database's own error number / SQLSTATE and, for SQLite, its message.

#include <string>
#include <string_view>

#include "common/error.h"
#include "store/dialect.h"

namespace zolvex::store {

// A failed statement as the database reported it.
enum class DbOutage;

struct DbFailure {
  int native_code = 0;   // MySQL error number; SQLite result code
  std::string sqlstate;  // PostgreSQL SQLSTATE
  std::string message;   // the database's own error text
  DbOutage outage{};     // OutageOf the failure (kNone unless the database is down or full)
};

enum class DbErrorKind {
  kOther,
  kDBNotExist,     // "db not exist"
  kTableNotExist,  // "table not exist"
  kUnknownColumn,  // "Unknown column"
  kCachePlan,      // "cached plan must not change result type"
  kLackColumn,     // "does not exist"
};

DbErrorKind Classify(DBKind kind, std::string_view project, const DbFailure& failure);

// What a store error returned to callers says, whatever the database (read from its text, which is
// the database's own message).
// The database or its disk is full: writes fail until space is freed, so trying again at once is
// of no use.
bool IsStoreFull(const Error& error);
// A row with the same key is already stored.
bool IsDuplicateKey(const Error& error);

// What a failure of a `kind` database says about the database itself: it cannot be reached (the
// connection refused or lost, the server shutting down or starting) or has no room for a write
// (disk or quota full). Such failures answer 503 (DbError), not the caller's fault.
enum class DbOutage { kNone, kUnreachable, kFull };
DbOutage OutageOf(DBKind kind, const DbFailure& failure);

}  // namespace zolvex::store
