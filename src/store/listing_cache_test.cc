/*
 * Checks the cache against the builder it stands in for: what List returns must match, in SQL text
 * and bound values, what builder.List gives for the same option. Hits and Size then show whether
 * an entry was reused or kept, since a needless rebuild would still give correct output. Options
 * come from JSON text through Option, and ExpectSameStatements does the comparing. The tests cover
 * shape sharing, keys across builders, listings that are not stored, and eviction.
 */
#include "store/listing_cache.h"

#include <gtest/gtest.h>

#include "store/test_table.h"

namespace zolvex::store {
namespace {

using nlohmann::json;
using testing::TestTable;

// A refused option is recorded as a failure with its text, and a default option is returned so the
// calling test can go on. Text that is not JSON makes json::parse throw instead.
QueryOption Option(const char* text) {
  auto option = QueryOption::FromJson(json::parse(text));
  EXPECT_TRUE(option.has_value()) << text;
  return option.value_or(QueryOption{});
}

// ASSERT_EQ returns from this helper only, not from the test that called it. It keeps the
// dereferences below from touching an absent statement when just one side has one; when both lack
// it there is nothing more to compare.
void ExpectSameStatements(const std::optional<Statement>& got,
                          const std::optional<Statement>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->sql, want->sql);
  EXPECT_EQ(got->params, want->params);
}

// The cache first builds `first`, then is asked for `second`: it must give exactly what the builder
// gives for `second`, reusing the first's entry only when both have one shape.
struct PairCase {
  const char* name;
  const char* first;
  const char* second;
  bool shared;  // same shape: the second is rebuilt from the first's entry
};

TEST(ListingCacheTest, RebuildsOnlyListingsOfTheSameShape) {
  // The pairs marked false differ in something the key has to tell apart. A list of a, b, c and
  // one of a, a, b have equal length yet must not share, and neither may skip 0 and skip 10,
  // although the page size is the same. The pairs marked true change just the values: a, b to c,
  // d, or 1 and 2.5 to 7 and 9.5.
  const PairCase cases[] = {
      {"other ids in a list", R"({"filter": {"id": {"$in": ["a", "b"]}}, "withCount": true})",
       R"({"filter": {"id": {"$in": ["c", "d"]}}, "withCount": true})", true},
      {"other values of every kind",
       R"({"filter": {"name": "a", "n": {"$gt": 1, "$lte": 2.5}, "status": {"$ne": "x"}}})",
       R"({"filter": {"name": "b", "n": {"$gt": 7, "$lte": 9.5}, "status": {"$ne": "y"}}})", true},
      {"patterns with the same anchors", R"({"filter": {"name": {"$regex": "^ab"}}})",
       R"({"filter": {"name": {"$regex": "^cd"}}})", true},
      {"another page of one size", R"({"filter": {"name": "a"}, "skip": 0, "limit": 10})",
       R"({"filter": {"name": "b"}, "skip": 10, "limit": 10})", false},
      {"a repeated list element", R"({"filter": {"status": ["a", "b", "c"]}})",
       R"({"filter": {"status": ["a", "a", "b"]}})", false},
      {"a shorter list", R"({"filter": {"status": ["a", "b"]}})",
       R"({"filter": {"status": ["a"]}})", false},
      {"an empty list", R"({"filter": {"status": ["a"]}})", R"({"filter": {"status": []}})", false},
      {"null instead of a value", R"({"filter": {"device": "x"}})",
       R"({"filter": {"device": null}})", false},
      {"exists true then false", R"({"filter": {"device": {"$exists": true}}})",
       R"({"filter": {"device": {"$exists": false}}})", false},
      {"prefix then suffix pattern", R"({"filter": {"name": {"$regex": "^ab"}}})",
       R"({"filter": {"name": {"$regex": "ab$"}}})", false},
      {"substring then empty pattern", R"({"filter": {"name": {"$regex": "ab"}}})",
       R"({"filter": {"name": {"$regex": ""}}})", false},
      {"a lone caret is a substring", R"({"filter": {"name": {"$regex": "^"}}})",
       R"({"filter": {"name": {"$regex": "^x"}}})", false},
      {"text then number pattern", R"({"filter": {"name": {"$regex": "1"}}})",
       R"({"filter": {"name": {"$regex": 1}}})", false},
      {"date text on a time column", R"({"filter": {"time": {"$gte": "yesterday-ish"}}})",
       R"({"filter": {"time": {"$gte": "2024-01-02 03:04:05"}}})", false},
      {"date texts in a time list",
       R"({"filter": {"time": ["2024-01-02 03:04:05", "2024-01-03 03:04:05"]}})",
       R"({"filter": {"time": ["2024-01-02 03:04:05", "not a date"]}})", false},
      {"text then integer", R"({"filter": {"n": "1"}})", R"({"filter": {"n": 1}})", false},
      {"integer beyond the signed range", R"({"filter": {"n": 1}})",
       R"({"filter": {"n": 18446744073709551615}})", false},
      {"value then list", R"({"filter": {"name": "a"}})", R"({"filter": {"name": ["a"]}})", false},
      {"one alternative more", R"({"filter": {"$or": [{"name": "a"}, {"n": 1}]}})",
       R"({"filter": {"$or": [{"name": "a"}, {"n": 1}, {"n": 2}]}})", false},
      {"other column", R"({"filter": {"name": "a"}})", R"({"filter": {"status": "a"}})", false},
      {"other limit", R"({"limit": 10})", R"({"limit": 20})", false},
      {"skip absent", R"({"skip": 0, "limit": 10})", R"({"limit": 10})", false},
      {"other direction", R"({"sort": {"time": 1}})", R"({"sort": {"time": -1}})", false},
      {"more sorts", R"({"sort": {"time": 1}})",
       R"({"sort": {"time": 1}, "sorts": [{"name": -1}]})", false},
      {"other projection", R"({"project": {"name": 1}})", R"({"project": {"status": 1}})", false},
      {"other aggregate constant", R"({"groupFields": {"c": {"$sum": 1}}})",
       R"({"groupFields": {"c": {"$sum": 2}}})", false},
      {"other bucket", R"({"groupBy": {"d": {"$hour": "$time"}}})",
       R"({"groupBy": {"d": {"$month": "$time"}}})", false},
      {"distinct", R"({"filter": {"name": "a"}})",
       R"({"filter": {"name": "a"}, "distinct": {"name": 1}})", false},
      {"with count", R"({"filter": {"name": "a"}})",
       R"({"filter": {"name": "a"}, "withCount": true})", false},
      {"without body", R"({"filter": {"name": "a"}, "withCount": true})",
       R"({"filter": {"name": "a"}, "withoutBody": true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (DBKind kind : {DBKind::kPostgres, DBKind::kMySQL, DBKind::kSqlite}) {
      // A fresh cache per pair and database makes the hit count below exact: the first listing
      // misses, so the one possible hit is the second's.
      ListingCache cache(16, 1 << 20);
      SqlBuilder builder(Dialect(kind), "p1", TestTable(), true);
      QueryOption first = Option(c.first);
      QueryOption second = Option(c.second);
      auto primed = cache.List(builder, first);
      ASSERT_TRUE(primed.has_value()) << primed.error().Text();
      auto got = cache.List(builder, second);
      // Built without the cache, as the reference. If the builder refuses the option, the cache
      // must refuse it too, and there are no statements to compare.
      auto want = builder.List(second);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) continue;
      ExpectSameStatements(got->count, want->count);
      ExpectSameStatements(got->select, want->select);
      EXPECT_EQ(cache.Hits(), c.shared ? 1u : 0u);
    }
  }
}

TEST(ListingCacheTest, KeepsTablesProjectsAndDatabasesApart) {
  // Bears the same table name as TestTable but declares time as text, so a key made from the
  // table's name alone would mix the two up.
  static const TableDesc renamed_time{"items",
                                      {{.name = "id", .primary_key = true},
                                       {.name = "name"},
                                       {.name = "time", .type = ColumnType::kText}},
                                      {}};
  const char* option_text =
      R"({"filter": {"time": "2024-01-02 03:04:05"}, "sort": {"name": 1}, "project": {"x": 1}})";
  QueryOption option = Option(option_text);
  // Each later builder differs from the first in one respect: the project, the database (twice),
  // the last flag or the descriptor.
  std::vector<SqlBuilder> builders = {
      SqlBuilder(Dialect(DBKind::kPostgres), "p1", TestTable(), true),
      SqlBuilder(Dialect(DBKind::kPostgres), "p2", TestTable(), true),
      SqlBuilder(Dialect(DBKind::kMySQL), "p1", TestTable(), true),
      SqlBuilder(Dialect(DBKind::kSqlite), "p1", TestTable(), true),
      SqlBuilder(Dialect(DBKind::kPostgres), "p1", TestTable(), false),  // generic rows
      SqlBuilder(Dialect(DBKind::kPostgres), "p1", renamed_time, true),  // time is a text
  };
  // Room for 16 shapes leaves all six in place, so Size can count them at the end.
  ListingCache cache(16, 1 << 20);
  for (std::size_t i = 0; i < builders.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = cache.List(builders[i], option);
    auto want = builders[i].List(option);
    ASSERT_TRUE(got.has_value() && want.has_value());
    ExpectSameStatements(got->select, want->select);
  }
  EXPECT_EQ(cache.Hits(), 0u);
  EXPECT_EQ(cache.Size(), builders.size());
}

TEST(ListingCacheTest, JsonPathsDeepValuesAndErrorsAreNotKept) {
  ListingCache cache(16, 1 << 20);
  SqlBuilder builder(Dialect(DBKind::kMySQL), "p1", TestTable(), true);
  QueryOption path = Option(R"({"filter": {"n": 1, "device.settings.ip": "1.2.3.4"}})");
  QueryOption bad_name = Option(R"({"filter": {"na'me": "a"}})");
  QueryOption deep;  // a value nested deeper than the shape is followed
  json value = "x";
  for (int i = 0; i < 100; ++i) value = json::array({value});
  deep.filter = {{"name", {{"$gt", value}}}};
  // The second round is what tests the lookup: a listing wrongly stored by the first round would
  // be served here from its entry.
  for (int i = 0; i < 2; ++i) {
    for (const QueryOption* option : {&path, &deep}) {
      auto got = cache.List(builder, *option);
      ASSERT_TRUE(got.has_value());
      ExpectSameStatements(got->select, builder.List(*option)->select);
    }
    // The refused name gives an error on both rounds and must leave no entry behind.
    EXPECT_FALSE(cache.List(builder, bad_name).has_value());
  }
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ListingCacheTest, DropsTheLeastRecentlyUsedShape) {
  // Two shapes fit, and the limit of 1048576 bytes is far out of reach here, so the number of
  // shapes alone decides what is dropped.
  ListingCache cache(2, 1 << 20);
  SqlBuilder builder(Dialect(DBKind::kSqlite), "p1", TestTable(), true);
  for (const char* text : {R"({"limit": 1})", R"({"limit": 2})", R"({"limit": 1})",
                           R"({"limit": 3})", R"({"limit": 1})", R"({"limit": 2})"}) {
    ASSERT_TRUE(cache.List(builder, Option(text)).has_value());
  }
  // 1 built, 2 built, 1 hit, 3 built (2 dropped), 1 hit, 2 built again.
  EXPECT_EQ(cache.Hits(), 2u);
  // The last build drops limit 3, leaving 2 and 1. Dropping by age of insertion would have lost
  // limit 1 when 3 came in and given one hit instead of two.
  EXPECT_EQ(cache.Size(), 2u);
}

}  // namespace
}  // namespace zolvex::store
