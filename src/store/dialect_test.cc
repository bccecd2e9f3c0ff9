/*
 * Pins the exact SQL text that Dialect gives for MySQL, Postgres and SQLite: quoted names, date
 * formats and buckets, and the statements that create databases, tables, columns and indexes. The
 * checks compare strings and run no SQL, so a change in spacing or clause order fails them even
 * when the meaning is the same. The first two tests feed literal names and patterns; the third
 * takes its columns and indexes from the shared TestTable descriptor.
 */
#include "store/dialect.h"

#include <gtest/gtest.h>

#include "store/test_table.h"

namespace zolvex::store {
namespace {

using testing::TestTable;

TEST(DialectTest, QuotesIdentifiersAndPlacesTables) {
  struct Case {
    DBKind kind;
    std::string name, quoted;
  };
  // A quote character of the database's own kind inside a name is doubled, so that it does not end
  // the identifier: a`b grows from three characters to six, two wrapping quotes and one doubled.
  const Case cases[] = {
      {DBKind::kMySQL, "name", "`name`"},
      {DBKind::kMySQL, "a`b", "`a``b`"},
      {DBKind::kMySQL, "`name`", "`name`"},        // already quoted: unwrapped first
      {DBKind::kMySQL, "\"name\"", "`\"name\"`"},  // the other database's quotes are plain text
      {DBKind::kPostgres, "createTime", "\"createTime\""},
      {DBKind::kPostgres, "a\"b", "\"a\"\"b\""},
      {DBKind::kPostgres, "\"x\"", "\"x\""},
      {DBKind::kSqlite, "x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Dialect(c.kind).Quote(c.name), c.quoted) << c.name;

  // The project becomes the qualifier in front of the table, a database in MySQL and a schema in
  // Postgres. SQLite gets the bare table name, so p1 leaves no trace there.
  EXPECT_EQ(Dialect(DBKind::kMySQL).Table("p1", "driver_event"), "`p1`.`driver_event`");
  EXPECT_EQ(Dialect(DBKind::kPostgres).Table("p1", "driver_event"), "\"p1\".\"driver_event\"");
  EXPECT_EQ(Dialect(DBKind::kSqlite).Table("p1", "driver_event"), "\"driver_event\"");
}

TEST(DialectTest, FormatsDatesAndBuckets) {
  // Minutes are %i in MySQL but %M in SQLite; MySQL reads %M as the month's name, so the two
  // patterns cannot be swapped. Postgres hands the column back unformatted.
  EXPECT_EQ(Dialect(DBKind::kMySQL).DateColumn("`time`"),
            "DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s')");
  EXPECT_EQ(Dialect(DBKind::kSqlite).DateColumn("\"time\""),
            "strftime('%Y-%m-%d %H:%M:%S',\"time\")");
  EXPECT_EQ(Dialect(DBKind::kPostgres).DateColumn("\"time\""), "\"time\"");

  struct Case {
    std::string key, format, postgres, mysql, sqlite;
  };
  // For $dateToString the format picks the pattern; the other keys choose one by themselves. The T
  // between date and time comes out as a space: %Y-%m-%dT%H:%M:00 gives %Y-%m-%d %H:%i:00 in
  // MySQL.
  const Case cases[] = {
      {"$hour", "", "HH24", "%H", "%H"},
      {"$minute", "", "MI", "%i", "%M"},
      {"$week", "", "WW", "%U", "%W"},
      {"$month", "", "MM", "%m", "%m"},
      {"$dayOfWeek", "", "D", "%w", "%w"},
      {"$dayOfMonth", "", "DD", "%d", "%d"},
      {"$dayOfYear", "", "MM-DD", "%m-%d", "%m-%d"},
      {"$dateToString", "%Y", "YYYY", "%Y", "%Y"},
      {"$dateToString", "%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
      {"$dateToString", "%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
      {"$dateToString", "%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
      {"$dateToString", "%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00",
       "%Y-%m-%d %H:%M:00"},
      {"$dateToString", "%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00",
       "%Y-%m-%d %H:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dialect(DBKind::kPostgres).BucketPattern(c.key, c.format), c.postgres) << c.key;
    EXPECT_EQ(Dialect(DBKind::kMySQL).BucketPattern(c.key, c.format), c.mysql) << c.key;
    EXPECT_EQ(Dialect(DBKind::kSqlite).BucketPattern(c.key, c.format), c.sqlite) << c.key;
  }
  // BucketPattern returns an optional: a key or a format it does not know gives no pattern instead
  // of passing through into the SQL.
  EXPECT_FALSE(Dialect(DBKind::kMySQL).BucketPattern("$year", "").has_value());
  EXPECT_FALSE(Dialect(DBKind::kMySQL).BucketPattern("$dateToString", "%H").has_value());
  EXPECT_EQ(Dialect(DBKind::kPostgres).DateBucket("\"time\"", "HH24"), "to_char(\"time\",'HH24')");
  EXPECT_EQ(Dialect(DBKind::kMySQL).DateBucket("`time`", "%H"), "DATE_FORMAT(`time`,'%H')");
  EXPECT_EQ(Dialect(DBKind::kSqlite).DateBucket("\"time\"", "%H"), "strftime('%H',\"time\")");
}

TEST(DialectTest, CreatesTablesFromDescriptors) {
  // The checks below reach into this descriptor by position: columns[1] is name, columns[6] is
  // time and indexes[1] is the index on time. Reordering it changes what they test.
  const auto& t = TestTable();
  auto mysql = Dialect(DBKind::kMySQL).CreateTable("p1", t);
  // MySQL takes the indexes and column comments inside CREATE TABLE, so one statement is enough.
  // The ASSERT stops the test before mysql[0] could read from an empty list.
  ASSERT_EQ(mysql.size(), 1u);
  EXPECT_EQ(
      mysql[0],
      "CREATE TABLE IF NOT EXISTS `p1`.`items` (`id` varchar(30) NOT NULL COMMENT '唯一标识', "
      "`name` longtext NOT NULL COMMENT '名称', `status` longtext NOT NULL, `device` longtext, "
      "`disable` boolean, `n` bigint, `time` datetime NOT NULL COMMENT '创建时间', "
      "PRIMARY KEY (`id`), UNIQUE INDEX `idx_items_id` (`id`), INDEX `idx_time` (`time`)) "
      "DEFAULT CHARSET=utf8mb4");

  auto pg = Dialect(DBKind::kPostgres).CreateTable("p1", t);
  // One table, two indexes and three comments make six statements, with the table first because
  // the rest refer to it. idx_items_id already holds the table's name, so it gets no items_
  // prefix, unlike idx_time.
  std::vector<std::string> want_pg = {
      "CREATE TABLE IF NOT EXISTS \"p1\".\"items\" (\"id\" varchar(30) NOT NULL, \"name\" text NOT "
      "NULL, \"status\" text NOT NULL, \"device\" text, \"disable\" boolean, \"n\" bigint, "
      "\"time\" timestamp NOT NULL, PRIMARY KEY (\"id\"))",
      "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_items_id\" ON \"p1\".\"items\" (\"id\")",
      // Index names are per schema there, so a named index carries its table's name.
      "CREATE INDEX IF NOT EXISTS \"items_idx_time\" ON \"p1\".\"items\" (\"time\")",
      "COMMENT ON COLUMN \"p1\".\"items\".\"id\" IS '唯一标识'",
      "COMMENT ON COLUMN \"p1\".\"items\".\"name\" IS '名称'",
      "COMMENT ON COLUMN \"p1\".\"items\".\"time\" IS '创建时间'",
  };
  EXPECT_EQ(pg, want_pg);

  auto lite = Dialect(DBKind::kSqlite).CreateTable("p1", t);
  // SQLite gets the table and its two indexes but no comment statements, which makes three.
  ASSERT_EQ(lite.size(), 3u);
  EXPECT_EQ(lite[0],
            "CREATE TABLE IF NOT EXISTS \"items\" (\"id\" varchar(30) NOT NULL, \"name\" text NOT "
            "NULL, \"status\" text NOT NULL, \"device\" text, \"disable\" boolean, \"n\" bigint, "
            "\"time\" datetime NOT NULL, PRIMARY KEY (\"id\"))");
  EXPECT_EQ(lite[2], "CREATE INDEX IF NOT EXISTS \"items_idx_time\" ON \"items\" (\"time\")");

  EXPECT_EQ(Dialect(DBKind::kMySQL).CreateDatabase("p1"),
            "CREATE DATABASE IF NOT EXISTS `p1` DEFAULT CHARACTER SET utf8mb4");
  EXPECT_EQ(Dialect(DBKind::kPostgres).CreateDatabase("p1"), "CREATE SCHEMA IF NOT EXISTS \"p1\"");
  EXPECT_EQ(Dialect(DBKind::kSqlite).CreateDatabase("p1"), "");
  // Added columns are nullable: the rows already stored have no value for them.
  EXPECT_EQ(Dialect(DBKind::kMySQL).AddColumn("p1", t, t.columns[6]),
            "ALTER TABLE `p1`.`items` ADD COLUMN `time` datetime COMMENT '创建时间'");
  EXPECT_EQ(Dialect(DBKind::kPostgres).AddColumn("p1", t, t.columns[1]),
            "ALTER TABLE \"p1\".\"items\" ADD COLUMN \"name\" text");

  // An index added later to a MySQL text column that was created as longtext needs a prefix; it
  // is the length indexed text gets at creation. Unique indexes and other databases index whole.
  const Index by_status{.name = "idx_status", .columns = {"status"}};
  // With no name given, one is derived from table and column: items and name give idx_items_name.
  const Index unique_name{.columns = {"name"}, .unique = true};
  EXPECT_EQ(Dialect(DBKind::kMySQL).CreateIndex("p1", t, by_status),
            "CREATE INDEX `idx_status` ON `p1`.`items` (`status`(191))");
  EXPECT_EQ(Dialect(DBKind::kMySQL).CreateIndex("p1", t, unique_name),
            "CREATE UNIQUE INDEX `idx_items_name` ON `p1`.`items` (`name`)");
  EXPECT_EQ(Dialect(DBKind::kMySQL).CreateIndex("p1", t, t.indexes[1]),
            "CREATE INDEX `idx_time` ON `p1`.`items` (`time`)");
  EXPECT_EQ(Dialect(DBKind::kPostgres).CreateIndex("p1", t, by_status),
            "CREATE INDEX IF NOT EXISTS \"items_idx_status\" ON \"p1\".\"items\" (\"status\")");
}

}  // namespace
}  // namespace zolvex::store
