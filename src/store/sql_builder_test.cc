/*
 * Checks the exact SQL text and bound values that SqlBuilder makes from JSON options, filters and
 * rows, with no database behind it. Tabled cases go through one runner: the option text is parsed
 * into a QueryOption, Select builds the statement for one dialect, and the SQL is compared as a
 * whole string and the values as JSON. Changed spacing, parentheses or placeholder numbers
 * therefore fail a case. Conditions, counts and writes are tested by calling their builder methods
 * directly, including inputs that must give an error or an empty result. The closing test covers
 * the parsing of QueryOption alone.
 */
#include "store/sql_builder.h"

#include <gtest/gtest.h>

#include "store/local_time.h"
#include "store/test_table.h"

namespace zolvex::store {
namespace {

using nlohmann::json;
using testing::TestTable;

// Flattens the bound values into a JSON array in placeholder order, so the element at index 0
// belongs to :p1 and a test can state its expectation as a JSON literal. JSON equality treats 1
// and 1.0 as equal, so the comparison tells a boolean or a text from a number but not an integer
// from a double.
json ParamsJson(const std::vector<Value>& params) {
  json out = json::array();
  for (const auto& v : params) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The unset state has no JSON form of its own, so it is mapped to null by hand.
          if constexpr (std::is_same_v<T, std::monostate>) {
            out.push_back(nullptr);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            // The prefix keeps a bound Timestamp apart from a bound text of the same date, which
            // would otherwise compare equal.
            out.push_back("time:" + FormatLocal(x));
          } else {
            out.push_back(x);
          }
        },
        v);
  }
  return out;
}

// One row of a Select table. `option` and `params` are JSON texts parsed when the case runs, while
// `sql` is compared character for character, so the quoting and paging of `kind` must be spelled
// out in it.
struct Case {
  const char* name;
  DBKind kind;
  const char* option;
  const char* sql;
  const char* params;
  bool record = true;  // rows read into records of the table
};

// Used in failure messages only. A kind that is neither MySQL nor Postgres prints as sqlite, so a
// new dialect needs its own branch here.
std::string KindName(DBKind kind) {
  return kind == DBKind::kMySQL ? "mysql" : kind == DBKind::kPostgres ? "postgres" : "sqlite";
}

// Runs each case with a fresh builder. The ASSERT checks return from this function, so an option
// that does not parse or a statement that is refused skips the cases after it, while a mismatch in
// SQL or values is recorded and the loop goes on.
void RunSelectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Cases share the same check lines, so the trace is what names the failing one.
    SCOPED_TRACE(std::string(c.name) + " on " + KindName(c.kind));
    Dialect dialect(c.kind);
    auto option = QueryOption::FromJson(json::parse(c.option));
    ASSERT_TRUE(option.has_value()) << option.error().Text();
    SqlBuilder builder(dialect, "p1", TestTable(), c.record);
    auto st = builder.Select(*option);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(st->sql, c.sql);
    EXPECT_EQ(ParamsJson(st->params), json::parse(c.params));
  }
}

constexpr auto kPg = DBKind::kPostgres;
constexpr auto kMy = DBKind::kMySQL;
constexpr auto kLite = DBKind::kSqlite;

// JSON objects iterate in key order, not in the order written, and the placeholders follow that
// order: `$gt`, `$lte`, `$ne` become :p1, :p2, :p3. An empty plain list must match nothing, while
// an empty `$nin` excludes nothing and so adds no condition. Under `$not`, each bound is inverted
// and the results are joined with OR: not (n >= 1 and n <= 5) becomes n < 1 or n > 5, so 7 matches
// and 3 does not.
TEST(SqlBuilderTest, FilterOperators) {
  RunSelectCases({
      {"equality of a plain value", kPg, R"({"filter": {"name": "a"}})",
       R"(SELECT * FROM "p1"."items" WHERE "name" = :p1)", R"(["a"])"},
      {"null tests IS NULL", kPg, R"({"filter": {"device": null}})",
       R"(SELECT * FROM "p1"."items" WHERE "device" IS NULL)", "[]"},
      {"list with duplicates removed", kPg, R"({"filter": {"status": ["a", "a", "b"]}})",
       R"(SELECT * FROM "p1"."items" WHERE "status" IN (:p1, :p2))", R"(["a", "b"])"},
      {"empty list matches nothing", kPg, R"({"filter": {"status": []}})",
       R"(SELECT * FROM "p1"."items" WHERE 1 = 0)", "[]"},
      {"comparison operators", kPg, R"({"filter": {"n": {"$gt": 1, "$lte": 5, "$ne": 3}}})",
       R"(SELECT * FROM "p1"."items" WHERE "n" > :p1 AND "n" <= :p2 AND "n" <> :p3)", "[1, 5, 3]"},
      {"$eq and $ne null", kPg, R"({"filter": {"device": {"$eq": null}, "name": {"$ne": null}}})",
       R"(SELECT * FROM "p1"."items" WHERE "device" IS NULL AND "name" IS NOT NULL)", "[]"},
      {"$in and $nin", kPg,
       R"({"filter": {"name": {"$in": ["a", 1, "a"]}, "status": {"$nin": ["x"]}}})",
       R"(SELECT * FROM "p1"."items" WHERE "name" IN (:p1, :p2) AND "status" NOT IN (:p3))",
       R"(["a", 1, "x"])"},
      {"$in of a non-list and empty $nin add nothing", kPg,
       R"({"filter": {"name": {"$in": "a"}, "status": {"$nin": []}}})",
       R"(SELECT * FROM "p1"."items")", "[]"},
      {"$exists", kPg,
       R"({"filter": {"device": {"$exists": true}, "n": {"$exists": false}, "name": {"$exists": 1}}})",
       R"(SELECT * FROM "p1"."items" WHERE "device" IS NOT NULL AND "n" IS NULL)", "[]"},
      {"unknown $ key is a plain value", kPg, R"({"filter": {"name": {"$foo": "x"}}})",
       R"(SELECT * FROM "p1"."items" WHERE "name" = :p1)", R"(["x"])"},
      {"$not of a value", kPg, R"({"filter": {"name": {"$not": "x"}}})",
       R"(SELECT * FROM "p1"."items" WHERE "name" <> :p1)", R"(["x"])"},
      {"$not of bounds gives alternatives", kPg,
       R"({"filter": {"n": {"$not": {"$gte": 1, "$lte": 5, "$foo": 1}}}})",
       R"(SELECT * FROM "p1"."items" WHERE ("n" < :p1 OR "n" > :p2))", "[1, 5]"},
      {"$not with $in and $regex", kPg,
       R"({"filter": {"name": {"$not": {"$gt": "m", "$in": ["a"], "$regex": "^b"}}}})",
       R"(SELECT * FROM "p1"."items" WHERE ("name" <= :p1) AND "name" NOT IN (:p2) AND "name" NOT LIKE :p3)",
       R"(["m", "a", "b%"])"},
  });
}

TEST(SqlBuilderTest, RegexBecomesLike) {
  // `regex` holds JSON source, with its own quotes when it is a text, so that the bare number 5
  // can be tested as a pattern too.
  struct Pattern {
    const char* regex;
    const char* like;
  };
  // An anchor drops the wildcard on its side: `^abc` loses the caret and gains only a trailing %,
  // and `abc$` gains only a leading one. Without an anchor the text is wrapped on both sides,
  // giving %abc%.
  const Pattern patterns[] = {
      {"\"^abc\"", "abc%"}, {"\"abc$\"", "%abc"},
      {"\"abc\"", "%abc%"}, {"\"^abc$\"", "abc$%"},  // ^ wins; the $ stays part of the pattern
      {"\"^\"", "%^%"},                              // a lone ^ is a literal character
      {"\"a%_\"", "%a%_%"},                          // LIKE wildcards keep their meaning
      {"5", "%5%"},
  };
  for (const auto& p : patterns) {
    SqlBuilder builder(Dialect(kLite), "p1", TestTable(), true);
    auto where =
        builder.Where(json::parse(std::string(R"({"name": {"$regex": )") + p.regex + "}}"));
    ASSERT_TRUE(where.has_value());
    // Where returns a fragment, and Finish turns it into a statement with numbered placeholders
    // that can be compared.
    Statement st = Finish(*where);
    EXPECT_EQ(st.sql, "\"name\" LIKE :p1") << p.regex;
    EXPECT_EQ(ParamsJson(st.params), json::array({p.like})) << p.regex;
  }
  // An empty pattern is no condition at all, rather than LIKE '%%', which would leave out rows
  // whose column is null.
  SqlBuilder builder(Dialect(kLite), "p1", TestTable(), true);
  auto none = builder.Where(json::parse(R"({"name": {"$regex": ""}})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Empty());
}

// Each alternative has its own parentheses and the whole group has another pair, because AND binds
// tighter than OR and a condition following the group would otherwise attach to the last
// alternative alone. `$or` sorts before letters, so its values take the first placeholders. In the
// single-object case `n` sorts before `name`, hence the values [1, "a"].
TEST(SqlBuilderTest, GroupsOfAlternatives) {
  RunSelectCases({
      {"$or array and a plain key", kPg,
       R"({"filter": {"$or": [{"name": "a"}, {"n": 2}], "status": "c"}})",
       R"(SELECT * FROM "p1"."items" WHERE (("name" = :p1) OR ("n" = :p2)) AND "status" = :p3)",
       R"(["a", 2, "c"])"},
      {"$or elements with operators", kPg,
       R"({"filter": {"$or": [{"n": {"$gt": 1}, "name": "a"}, {"status": ["x", "y"]}]}})",
       R"(SELECT * FROM "p1"."items" WHERE (("n" > :p1 AND "name" = :p2) OR ("status" IN (:p3, :p4))))",
       R"([1, "a", "x", "y"])"},
      {"$or single object is one alternative of equalities", kPg,
       R"({"filter": {"$or": {"name": "a", "n": 1}}})",
       R"(SELECT * FROM "p1"."items" WHERE ("n" = :p1 AND "name" = :p2))", R"([1, "a"])"},
      {"$and array", kPg, R"({"filter": {"$and": [{"name": "a"}, {"$or": [{"n": 1}, {"n": 2}]}]}})",
       R"(SELECT * FROM "p1"."items" WHERE (("name" = :p1) AND ((("n" = :p2) OR ("n" = :p3)))))",
       R"(["a", 1, 2])"},
      {"non-object elements are skipped", kPg, R"({"filter": {"$or": [1, "x", {"name": "a"}]}})",
       R"(SELECT * FROM "p1"."items" WHERE (("name" = :p1)))", R"(["a"])"},
  });
}

// On MySQL and SQLite the column is formatted as year-to-second text when the bound value is a
// date-time text. That layout has fixed width with the largest unit first, so comparing texts
// gives time order. Postgres compares the bare column, and the bound value stays a text in all
// three dialects.
TEST(SqlBuilderTest, TimeColumnsComparedAsDateTexts) {
  RunSelectCases({
      {"mysql range", kMy,
       R"({"filter": {"time": {"$gte": "2024-03-05 00:00:00", "$lt": "2024-03-06 00:00:00"}}})",
       "SELECT * FROM `p1`.`items` WHERE DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s') >= :p1 AND "
       "DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s') < :p2",
       R"(["2024-03-05 00:00:00", "2024-03-06 00:00:00"])"},
      {"sqlite equality", kLite, R"({"filter": {"time": "2024-03-05 00:00:00"}})",
       R"(SELECT * FROM "items" WHERE strftime('%Y-%m-%d %H:%M:%S',"time") = :p1)",
       R"(["2024-03-05 00:00:00"])"},
      {"postgres uses the column", kPg, R"({"filter": {"time": {"$lt": "2024-03-05 00:00:00"}}})",
       R"(SELECT * FROM "p1"."items" WHERE "time" < :p1)", R"(["2024-03-05 00:00:00"])"},
      {"not-a-time text is compared as it is", kMy, R"({"filter": {"time": "x"}})",
       "SELECT * FROM `p1`.`items` WHERE `time` = :p1", R"(["x"])"},
      {"$not of a time range", kLite,
       R"({"filter": {"time": {"$not": {"$gte": "2024-03-05 00:00:00", "$lte": "2024-03-06 00:00:00"}}}})",
       R"(SELECT * FROM "items" WHERE (strftime('%Y-%m-%d %H:%M:%S',"time") < :p1 OR strftime('%Y-%m-%d %H:%M:%S',"time") > :p2))",
       R"(["2024-03-05 00:00:00", "2024-03-06 00:00:00"])"},
  });
}

// The key splits at its first dot into a column and a path. MySQL and SQLite bind the path as one
// value, `$.settings.ip`, while Postgres binds each step. Where extraction yields text, values are
// bound as text: 502 becomes "502" on Postgres and true becomes "true" on MySQL, but SQLite keeps
// the boolean. A list binds the path again for each alternative, so :p1 and :p3 are both `$.a`.
TEST(SqlBuilderTest, JsonPaths) {
  RunSelectCases({
      {"mysql path equality", kMy, R"({"filter": {"device.settings.ip": "1.2.3.4"}})",
       "SELECT * FROM `p1`.`items` WHERE JSON_UNQUOTE(JSON_EXTRACT(`device`, :p1)) = :p2",
       R"(["$.settings.ip", "1.2.3.4"])"},
      {"sqlite path with $eq and a boolean", kLite, R"({"filter": {"device.on": {"$eq": true}}})",
       R"(SELECT * FROM "items" WHERE JSON_EXTRACT("device", :p1) = :p2)", R"(["$.on", true])"},
      {"postgres path parts bound apart, values as text", kPg,
       R"({"filter": {"device.settings.port": 502}})",
       R"(SELECT * FROM "p1"."items" WHERE json_extract_path_text("device"::json, :p1, :p2) = :p3)",
       R"(["settings", "port", "502"])"},
      {"path list is alternatives", kMy, R"({"filter": {"device.a": ["x", true]}})",
       "SELECT * FROM `p1`.`items` WHERE (JSON_UNQUOTE(JSON_EXTRACT(`device`, :p1)) = :p2 OR "
       "JSON_UNQUOTE(JSON_EXTRACT(`device`, :p3)) = :p4)",
       R"(["$.a", "x", "$.a", "true"])"},
      {"other operators name the whole key", kPg, R"({"filter": {"device.a": {"$gt": 1}}})",
       R"(SELECT * FROM "p1"."items" WHERE "device.a" > :p1)", "[1]"},
  });
}

// Paging numbers are written into the SQL, so these cases bind nothing. A projection looks at keys
// only, which is why `"id": 0` still selects id, whereas a 0 in a sort drops that key. Keys of
// `sort` come first, then the entries of `sorts` in list order.
TEST(SqlBuilderTest, ProjectionSortAndPaging) {
  RunSelectCases({
      {"limit", kPg, R"({"limit": 10})", R"(SELECT * FROM "p1"."items" LIMIT 10)", "[]"},
      {"skip and limit", kMy, R"({"skip": 20, "limit": 10})",
       "SELECT * FROM `p1`.`items` LIMIT 10 OFFSET 20", "[]"},
      {"skip alone applies no paging", kPg, R"({"skip": 20})", R"(SELECT * FROM "p1"."items")",
       "[]"},
      {"negative skip applies no paging", kPg, R"({"skip": -1, "limit": 10})",
       R"(SELECT * FROM "p1"."items")", "[]"},
      {"sort directions; 0 and unknown columns ignored", kPg,
       R"({"sort": {"time": -1, "name": 0, "nosuch": 1}, "sorts": [{"name": 1}, {"n": -1}]})",
       R"(SELECT * FROM "p1"."items" ORDER BY "time" DESC, "name" ASC, "n" DESC)", "[]"},
      {"projection keeps record columns only", kPg,
       R"({"project": {"name": 1, "nosuch": 1, "": 1, "id": 0}})",
       R"(SELECT "id", "name" FROM "p1"."items")", "[]"},
      {"generic rows take every key", kPg, R"({"project": {"other": 1}, "sort": {"x": 1}})",
       R"(SELECT "other" FROM "p1"."items" ORDER BY "x" ASC)", "[]", false},
      {"distinct columns", kMy, R"({"distinct": {"status": 1}})",
       "SELECT DISTINCT `status` FROM `p1`.`items`", "[]"},
  });
}

// Aggregates are selected in key order ahead of the group keys, so `top` precedes `total`. A text
// such as `$n` names a column, while a number is written as it stands, giving SUM(1). An unknown
// aggregate or bucket is dropped without an error; when nothing else remains, the statement is a
// plain listing. A date bucket orders the rows by its alias unless the query brings its own sort.
TEST(SqlBuilderTest, Grouping) {
  RunSelectCases({
      {"aggregates replace the projection", kPg,
       R"({"project": {"name": 1}, "groupFields": {"total": {"$sum": 1}, "top": {"$max": "$n"}, "x": {"$bad": 1}}})",
       R"(SELECT MAX("n") AS "top", SUM(1) AS "total" FROM "p1"."items")", "[]"},
      {"group by a column", kMy,
       R"({"groupBy": {"s": "$status"}, "groupFields": {"c": {"$count": 1}}})",
       "SELECT COUNT(1) AS `c`, `status` AS `s` FROM `p1`.`items` GROUP BY `status`", "[]"},
      {"empty group text groups by the output name", kLite, R"({"groupBy": {"status": ""}})",
       R"(SELECT "status" AS "status" FROM "items" GROUP BY "status")", "[]"},
      {"date bucket sorted by its name", kPg,
       R"({"groupBy": {"h": {"$hour": "$time"}}, "groupFields": {"n": {"$avg": "$n"}}})",
       R"(SELECT AVG("n") AS "n", to_char("time",'HH24') AS "h" FROM "p1"."items" GROUP BY to_char("time",'HH24') ORDER BY "h" ASC)",
       "[]"},
      {"date bucket keeps the query's sort; group keys unchecked", kMy,
       R"({"groupBy": {"d": {"$dateToString": {"format": "%Y-%m-%d", "date": "$time"}}}, "sort": {"d": -1}})",
       "SELECT DATE_FORMAT(`time`,'%Y-%m-%d') AS `d` FROM `p1`.`items` GROUP BY "
       "DATE_FORMAT(`time`,'%Y-%m-%d') ORDER BY `d` DESC",
       "[]"},
      {"unknown bucket adds nothing", kLite, R"({"groupBy": {"d": {"$year": "$time"}}})",
       R"(SELECT * FROM "items")", "[]"},
  });
}

// Distinct rows and groups are counted through a subquery, since COUNT(*) beside GROUP BY would
// return one number per group instead of the number of groups. Limit, sort and aggregates do not
// change how many rows there are and are left out.
TEST(SqlBuilderTest, Counts) {
  struct CountCase {
    const char* option;
    bool with_distinct;
    const char* sql;
  };
  const CountCase cases[] = {
      {R"({"filter": {"name": "a"}, "limit": 1, "sort": {"time": 1}})", false,
       R"(SELECT COUNT(*) FROM "p1"."items" WHERE "name" = :p1)"},
      {R"({"distinct": {"status": 1}})", true,
       R"(SELECT COUNT(*) FROM (SELECT DISTINCT "status" FROM "p1"."items") AS counted)"},
      {R"({"distinct": {"status": 1}})", false, R"(SELECT COUNT(*) FROM "p1"."items")"},
      {R"({"groupBy": {"s": "status"}, "groupFields": {"c": {"$sum": 1}}})", false,
       R"(SELECT COUNT(*) FROM (SELECT "status" FROM "p1"."items" GROUP BY "status") AS counted)"},
  };
  for (const auto& c : cases) {
    SqlBuilder builder(Dialect(kPg), "p1", TestTable(), true);
    // The parsed option is dereferenced without a check, so every option text in this table must
    // be valid.
    auto st = builder.CountMatching(*QueryOption::FromJson(json::parse(c.option)), c.with_distinct);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->sql, c.sql) << c.option;
  }
}

// Covers inserts, partial and full updates, and writes by filter against one row that mixes set,
// empty, false and null fields. Columns appear in the order of the row, and the values of SET are
// numbered before those of WHERE.
TEST(SqlBuilderTest, WritesBindEveryValue) {
  Dialect dialect(kPg);
  SqlBuilder builder(dialect, "p1", TestTable(), true);
  Timestamp now = Timestamp(std::chrono::seconds(1700000000));
  Row row = {{"id", std::string("a")},    {"name", std::string("")}, {"status", std::string("on")},
             {"device", std::string("")}, {"disable", false},        {"n", std::monostate{}},
             {"time", std::monostate{}}};

  // An insert writes each column as given, empty and null ones included. `time` stays null
  // although `now` is passed, because the current time only fills columns marked for it.
  auto insert = builder.Insert(row, now);
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(
      insert->sql,
      R"(INSERT INTO "p1"."items" ("id", "name", "status", "device", "disable", "n", "time") VALUES (:p1, :p2, :p3, :p4, :p5, :p6, :p7))");
  EXPECT_EQ(ParamsJson(insert->params), json::parse(R"(["a", "", "on", "", false, null, null])"));

  // Set fields: present optional ones (device, even empty) and non-empty plain ones (status).
  auto update = builder.UpdateByID("a", row, true);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->sql,
            R"(UPDATE "p1"."items" SET "status" = :p1, "device" = :p2 WHERE "id" = :p3)");
  EXPECT_EQ(ParamsJson(update->params), json::parse(R"(["on", "", "a"])"));

  // A full replacement binds the six columns other than id, empty and null ones too, plus the id
  // in WHERE, which makes 7.
  auto replace = builder.UpdateByID("a", row, false);
  ASSERT_TRUE(replace.has_value());
  EXPECT_EQ(replace->params.size(), 7u);

  // The id only selects the row and does not count as something to write. The call still succeeds,
  // so a caller must look for the empty sql before running the statement.
  auto nothing = builder.UpdateByID("a", Row{{"id", std::string("a")}}, true);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->sql.empty());

  auto by_filter =
      builder.UpdateFilter(Row{{"status", std::string("off")}}, json::parse(R"({"name": "x"})"));
  ASSERT_TRUE(by_filter.has_value());
  EXPECT_EQ(by_filter->sql, R"(UPDATE "p1"."items" SET "status" = :p1 WHERE "name" = :p2)");

  auto del = builder.DeleteFilter(json::parse(R"({"n": {"$lt": 3}})"));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->sql, R"(DELETE FROM "p1"."items" WHERE "n" < :p1)");

  // A filter without conditions would reach every row of the project.
  EXPECT_FALSE(builder.DeleteFilter(json::object()).has_value());
  // This filter has a key but yields no condition, so the refusal must depend on the conditions
  // built, not on whether the JSON object is empty.
  EXPECT_FALSE(builder.DeleteFilter(json::parse(R"({"$or": []})")).has_value());
  // The row has fields to write, so the empty filter is the only ground for refusal.
  EXPECT_FALSE(builder.UpdateFilter(row, json::object()).has_value());
}

TEST(SqlBuilderTest, AutoCreateTimeFillsAMissingTime) {
  // The builder keeps a reference to the table description, so the table must be a named object
  // that outlives the builder.
  TableDesc table{"t",
                  {{.name = "id", .primary_key = true},
                   {.name = "createTime", .type = ColumnType::kTime, .auto_create_time = true}},
                  {}};
  SqlBuilder builder(Dialect(kLite), "p", table, true);
  Timestamp now = Timestamp(std::chrono::seconds(1700000000));
  auto insert =
      builder.Insert(Row{{"id", std::string("a")}, {"createTime", std::monostate{}}}, now);
  ASSERT_TRUE(insert.has_value());
  // Values follow the row's column order, so index 1 is `createTime`; holding a Timestamp shows
  // that the null was replaced.
  EXPECT_TRUE(std::holds_alternative<Timestamp>(insert->params[1]));
}

TEST(SqlBuilderTest, RequestNamesNeverChangeTheStatementShape) {
  // Names the client library could misread inside a quoted identifier are refused.
  for (const char* option :
       {R"({"filter": {"a:p1": 1}})", R"({"filter": {"a'b": 1}})", R"({"sort": {"x'": 1}})",
        R"({"project": {"a\u0001": 1}})", R"({"groupBy": {"g": "$a:b"}})"}) {
    // Built for generic rows on purpose: with a record destination, an unknown sort or projection
    // key is dropped before its name matters, and the bad names would not be refused.
    SqlBuilder builder(Dialect(kMy), "p1", TestTable(), false);
    EXPECT_FALSE(builder.Select(*QueryOption::FromJson(json::parse(option))).has_value()) << option;
  }
  // The constructor cannot return an error, so a bad project name only shows when a statement is
  // built. The default option adds no names of its own.
  SqlBuilder bad_project(Dialect(kPg), "p'1", TestTable(), true);
  EXPECT_FALSE(bad_project.Select(QueryOption{}).has_value());
  // A project id that is not valid UTF-8 is refused, not thrown over.
  SqlBuilder bad_utf8(Dialect(kPg), "p\xe7:", TestTable(), true);
  EXPECT_FALSE(bad_utf8.Select(QueryOption{}).has_value());

  // Quotes inside names are doubled, values are bound.
  SqlBuilder builder(Dialect(kMy), "p1", TestTable(), false);
  // The backtick in the key is doubled, so the text up to the last backtick remains one column
  // name, comment marks included. The value may hold a quote, which a name may not, because it
  // never enters the SQL text.
  auto st = builder.Select(
      *QueryOption::FromJson(json::parse(R"({"filter": {"x` = 1 OR 1=1 -- ": "' OR 1=1 --"}})")));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->sql, "SELECT * FROM `p1`.`items` WHERE `x`` = 1 OR 1=1 -- ` = :p1");
}

TEST(SqlBuilderTest, DeepNestingIsRefused) {
  json filter = json::parse(R"({"name": "a"})");
  // Each pass wraps the filter in another one-element `$or`, so the single equality ends up 64
  // groups deep. Where must return an error for it instead of recursing all the way down.
  for (int i = 0; i < 64; ++i) filter = json{{"$or", json::array({filter})}};
  SqlBuilder builder(Dialect(kPg), "p1", TestTable(), true);
  EXPECT_FALSE(builder.Where(filter).has_value());
}

// A whole number written as 2.0 is accepted as an integer while 1.5 is refused, and unknown keys
// are ignored.
TEST(QueryOptionTest, ReadsEveryKeyAndRejectsWrongTypes) {
  auto o = QueryOption::FromJson(json::parse(R"({
    "limit": 10, "skip": 2.0, "sort": {"a": 1}, "filter": {"b": 2}, "withCount": true,
    "project": {"c": 1}, "groupBy": {"d": "e"}, "groupFields": {"f": {"$sum": 1}},
    "withoutBody": false, "withTags": true, "distinct": {"g": 1}, "sorts": [{"h": -1}],
    "unknown": 1})"));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->limit, 10);
  EXPECT_EQ(o->skip, 2);
  EXPECT_TRUE(o->with_count);
  EXPECT_TRUE(o->with_tags);
  EXPECT_EQ(o->sorts.size(), 1u);
  // Compares two outputs of ToJson rather than the input, which also holds an unknown key that
  // parsing drops.
  EXPECT_EQ(QueryOption::FromJson(o->ToJson())->ToJson(), o->ToJson());
  // Wrong types are errors, not defaults: a numeric text, a fraction, a list for an object, a
  // number for a boolean, a non-object list element, and a top-level value that is not an object.
  for (const char* bad : {R"({"limit": "10"})", R"({"skip": 1.5})", R"({"sort": []})",
                          R"({"withCount": 1})", R"({"sorts": [1]})", "[]"}) {
    EXPECT_FALSE(QueryOption::FromJson(json::parse(bad)).has_value()) << bad;
  }
  // An explicit null is accepted even though other values of the wrong type are refused.
  EXPECT_TRUE(QueryOption::FromJson(json::parse(R"({"limit": null, "filter": null})")).has_value());
}

}  // namespace
}  // namespace zolvex::store
