/*
 * Feeds hand-built failures and errors to the error classifiers and checks the answer for each
 * row. Every test has the same shape: a local Case struct, a table of inputs with the wanted
 * results, and a loop that streams the message so that a mismatch names its row. No database is
 * opened, so the codes and texts in the rows stand in for what a server or client library would
 * report.
 */
#include "store/db_errors.h"

#include <gtest/gtest.h>

#include "store/store.h"

namespace zolvex::store {
namespace {

// The rows also pin the order inside Classify: a known code is decided before the general "does
// not exist" text is tried. SQLSTATE 42P01 and 42883 both come with that phrase, yet the first
// returns kTableNotExist from the switch and only the second reaches the fallback and gives
// kLackColumn.
TEST(ClassifyTest, UsesEachDatabasesOwnCodes) {
  struct Case {
    DBKind kind;
    // Filled by position as native_code, sqlstate, message; the omitted outage is
    // value-initialised. Reordering the fields of DbFailure would change what these rows mean.
    DbFailure failure;
    DbErrorKind want;
  };
  const Case cases[] = {
      {DBKind::kMySQL, {1049, "", "Unknown database 'p1'"}, DbErrorKind::kDBNotExist},
      {DBKind::kMySQL, {1146, "", "Table 'p1.t' doesn't exist"}, DbErrorKind::kTableNotExist},
      {DBKind::kMySQL,
       {1054, "", "Unknown column 'x' in 'field list'"},
       DbErrorKind::kUnknownColumn},
      {DBKind::kMySQL,
       {1054, "", "Unknown column 'x' in 'INSERT INTO'"},
       DbErrorKind::kUnknownColumn},
      // An unknown column in a condition is the request's mistake, not a column to add.
      {DBKind::kMySQL, {1054, "", "Unknown column 'x' in 'where clause'"}, DbErrorKind::kOther},
      {DBKind::kMySQL, {1064, "", "You have an error in your SQL syntax"}, DbErrorKind::kOther},
      {DBKind::kPostgres, {0, "3F000", "schema \"p1\" does not exist"}, DbErrorKind::kDBNotExist},
      {DBKind::kPostgres,
       {0, "42P01", "relation \"p1.t\" does not exist"},
       DbErrorKind::kTableNotExist},
      {DBKind::kPostgres, {0, "42703", "column \"x\" does not exist"}, DbErrorKind::kUnknownColumn},
      {DBKind::kPostgres,
       {0, "0A000", "cached plan must not change result type"},
       DbErrorKind::kCachePlan},
      {DBKind::kPostgres, {0, "42883", "function foo() does not exist"}, DbErrorKind::kLackColumn},
      {DBKind::kPostgres, {0, "23505", "duplicate key value"}, DbErrorKind::kOther},
      {DBKind::kSqlite, {1, "", "no such table: driver_event"}, DbErrorKind::kTableNotExist},
      {DBKind::kSqlite, {1, "", "no such column: x"}, DbErrorKind::kUnknownColumn},
      {DBKind::kSqlite, {1, "", "table t has no column named x"}, DbErrorKind::kUnknownColumn},
      {DBKind::kSqlite, {5, "", "database is locked"}, DbErrorKind::kOther},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so one run reports all the wrong rows.
    EXPECT_EQ(Classify(c.kind, "p1", c.failure), c.want) << c.failure.message;
  }
}

// As the store returns them: the database's message wrapped with the store's code.
TEST(StoreErrorTest, FullStoresAndDuplicateKeysAreToldByTheirMessages) {
  // Both answers are stated in each row, so a phrase added to one predicate that also matches the
  // other's messages shows up here.
  struct Case {
    const char* message;
    bool full;
    bool duplicate;
  };
  const Case cases[] = {
      {"database or disk is full", true, false},
      {"could not extend file \"base/1/2\": No space left on device", true, false},
      {"The table 'driver_instruct_log' is full", true, false},
      {"UNIQUE constraint failed: driver_instruct_log.id", false, true},
      {"duplicate key value violates unique constraint \"pk\"", false, true},
      {"Duplicate entry '65f' for key 'PRIMARY'", false, true},
      {"database is locked", false, false},
      {"connection refused", false, false},
  };
  for (const auto& c : cases) {
    // The predicates search the error's whole text, so they work on a wrapped error only as long
    // as wrapping keeps the original message in it.
    Error error = WrapWithCode(Error(c.message), kCodeDBError);
    EXPECT_EQ(IsStoreFull(error), c.full) << c.message;
    EXPECT_EQ(IsDuplicateKey(error), c.duplicate) << c.message;
  }
}

// The database down or full, told from each database's own codes, and from the texts of failures
// that carry none (a connection that could not be made).
TEST(OutageTest, TellsADatabaseThatIsDownOrFullFromTheRequestsOwnMistakes) {
  struct Case {
    DBKind kind;
    DbFailure failure;
    DbOutage want;
  };
  // Rows with a known code are settled in OutageOf's switch, 08006 by its "08" prefix. Rows
  // without one fall through to the text search: in the last row 0 & 0xff is neither 13 nor 14,
  // the message says nothing of a full disk, and "Cannot establish connection" then gives
  // kUnreachable.
  const Case cases[] = {
      {DBKind::kPostgres,
       {0, "57P01", "terminating connection due to administrator command"},
       DbOutage::kUnreachable},
      {DBKind::kPostgres, {0, "08006", "connection failure"}, DbOutage::kUnreachable},
      {DBKind::kPostgres,
       {0, "57P03", "the database system is starting up"},
       DbOutage::kUnreachable},
      {DBKind::kPostgres,
       {0, "", "server closed the connection unexpectedly"},
       DbOutage::kUnreachable},
      {DBKind::kPostgres, {0, "53100", "could not extend file"}, DbOutage::kFull},
      {DBKind::kPostgres, {0, "23505", "duplicate key value"}, DbOutage::kNone},
      {DBKind::kPostgres, {0, "42P01", "relation \"t\" does not exist"}, DbOutage::kNone},
      {DBKind::kMySQL,
       {2013, "", "Lost connection to MySQL server during query"},
       DbOutage::kUnreachable},
      {DBKind::kMySQL, {2003, "", "Can't connect to MySQL server"}, DbOutage::kUnreachable},
      {DBKind::kMySQL, {1114, "", "The table 't' is full"}, DbOutage::kFull},
      {DBKind::kMySQL, {1064, "", "You have an error in your SQL syntax"}, DbOutage::kNone},
      {DBKind::kSqlite, {13, "", "database or disk is full"}, DbOutage::kFull},
      {DBKind::kSqlite, {14, "", "unable to open database file"}, DbOutage::kUnreachable},
      {DBKind::kSqlite, {5, "", "database is locked"}, DbOutage::kNone},
      {DBKind::kSqlite, {19, "", "UNIQUE constraint failed: t.id"}, DbOutage::kNone},
      // No backend error (the pool reconnecting): no codes, the text tells.
      {DBKind::kSqlite,
       {0, "",
        "Cannot establish connection to the database. connection to server failed: "
        "Connection refused"},
       DbOutage::kUnreachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutageOf(c.kind, c.failure), c.want) << c.failure.message;
  }
}

}  // namespace
}  // namespace zolvex::store
