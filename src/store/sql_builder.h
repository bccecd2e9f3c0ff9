#pragma once

// Turns QueryOptions and rows into statements for one project's table. Pure: no database access.
//
// Safety: every value is bound; every name that comes from a request (filter keys, projection,
// sort, group and aggregate names) is quoted as an identifier, and a name the database client
// library could misread inside a quoted identifier (a ':', a '\'', a control character) is
// rejected. A request can only choose which columns a statement names, never its shape.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/dialect.h"
#include "store/query_option.h"
#include "store/schema.h"
#include "store/statement.h"

namespace zolvex::store {

class SqlBuilder {
 public:
  // `record_destination`: rows are read into records of `table`, so projection and sort keys that
  // are not its columns are dropped (unless the query groups).
  SqlBuilder(const Dialect& dialect, std::string project, const TableDesc& table,
             bool record_destination);

  // The rows of a listing: conditions, grouping, projection, distinct, sort and paging.
  Result<Statement> Select(const QueryOption& option) const;
  // The number of rows (or groups) a listing matches, without paging; distinct rows only when
  // `with_distinct`.
  Result<Statement> CountMatching(const QueryOption& option, bool with_distinct) const;
  // The number of rows matching a filter.
  Result<Statement> CountFilter(const nlohmann::json& filter) const;

  // The statements of a listing, built from one pass over the option: the count (as CountMatching
  // with distinct rows) when "withCount" or "withoutBody" is set, the rows (as Select) unless
  // "withoutBody" is.
  struct Listing {
    std::optional<Statement> count;
    std::optional<Statement> select;
  };
  Result<Listing> List(const QueryOption& option) const;

  Result<Statement> FindByID(std::string_view id) const;
  Result<Statement> Insert(const Row& row, Timestamp now) const;
  // One statement inserting every row; the rows name the same columns in the same order (the
  // first row's columns are used).
  Result<Statement> InsertMany(std::span<const Row> rows, Timestamp now) const;
  // Writes the row's set fields (`set_fields_only`) or all its columns to the row with that id. An
  // empty sql means there is nothing to write.
  Result<Statement> UpdateByID(std::string_view id, const Row& row, bool set_fields_only) const;
  // Writes the row's set fields to every row matching the filter; an empty filter is refused.
  Result<Statement> UpdateFilter(const Row& row, const nlohmann::json& filter) const;
  Result<Statement> DeleteByID(std::string_view id) const;
  // Deletes every row matching the filter; an empty filter is refused.
  Result<Statement> DeleteFilter(const nlohmann::json& filter) const;

  // The shape of a listing: everything of `option` its statements' text depends on (the dialect,
  // project, table and destination too), with each filter value reduced to what the text depends
  // on (its JSON kind, whether it is a date-time text, a pattern's anchors, a boolean's truth,
  // which list elements repeat earlier ones). Listings of one shape differ in bound values only,
  // and each of those comes from a filter node found at the same place in `nodes` (the filter's
  // nodes in walk order). False when the listing is not to be rebuilt from its shape (JSON paths,
  // values nested very deep).
  bool ListingShape(const QueryOption& option, std::string& key,
                    std::vector<const nlohmann::json*>& nodes) const;

  // The conditions of a filter ("" when it has none).
  Result<Fragment> Where(const nlohmann::json& filter) const;

  // True for a value that counts as set in a partial update of `column`.
  static bool IsSet(const Column& column, const Value& value);

 private:
  struct ColumnRef {
    std::string quoted;
    bool time = false;
  };
  struct Parts;

  Result<std::string> Ident(std::string_view name) const;
  Result<ColumnRef> Col(std::string_view name) const;
  std::string Target() const;

  Result<Fragment> KeyCondition(const std::string& key, const nlohmann::json& value) const;
  Result<Fragment> Group(const nlohmann::json& value, const char* joiner) const;
  Result<Fragment> PlainEqualities(const nlohmann::json& object) const;
  Fragment Plain(const ColumnRef& col, const nlohmann::json& value) const;
  Fragment Operators(const ColumnRef& col, const nlohmann::json& ops) const;
  Fragment Compare(const ColumnRef& col, std::string_view op, const nlohmann::json& value) const;
  Fragment InList(const ColumnRef& col, const nlohmann::json& values, bool negate) const;
  Fragment Like(const ColumnRef& col, const nlohmann::json& pattern, bool negate) const;
  Fragment Not(const ColumnRef& col, const nlohmann::json& value) const;
  Result<Fragment> PathCondition(const std::string& key, const nlohmann::json& value) const;

  // Build's steps, in order: the projection and sort keys kept, the conditions, the aggregates,
  // the group keys, the selected columns, the ordering.
  struct Kept {
    nlohmann::json project;
    nlohmann::json sort;
    std::vector<nlohmann::json> sorts;
  };
  struct Grouping {
    std::vector<std::string> computed;        // aggregate and group expressions, selected last
    std::vector<std::string> bucket_aliases;  // date buckets, the default order
  };
  Result<Parts> Build(const QueryOption& option) const;
  Kept KeptKeys(const QueryOption& option) const;
  Status AddAggregates(const nlohmann::json& group_fields, Grouping& grouping) const;
  Status AddGroupKeys(const nlohmann::json& group_by, Grouping& grouping, Parts& parts) const;
  Status AddColumns(const nlohmann::json& distinct, const nlohmann::json& project,
                    const Grouping& grouping, Parts& parts) const;
  Status AddOrder(const Kept& kept, const Grouping& grouping, Parts& parts) const;
  Statement SelectFrom(const Parts& parts, const QueryOption& option) const;
  Statement CountFrom(const Parts& parts, bool with_distinct) const;
  Result<std::string> OrderBy(const nlohmann::json& sort) const;
  Result<Fragment> Assignments(const Row& row, bool set_fields_only) const;

  Dialect dialect_;  // a copy: it is one enum
  std::string project_;
  const TableDesc& table_;
  bool record_destination_;
};

// A JSON value as bound: texts, integers, doubles, booleans and null as themselves, arrays and
// objects as their JSON text.
Value BindValue(const nlohmann::json& value);

// How a "$regex" pattern is bound (kNone: an empty text, no condition), and the bound value made
// from a node by a derivation.
Derivation LikeDerivation(const nlohmann::json& pattern);
Value Derive(const nlohmann::json& node, Derivation derivation);

}  // namespace zolvex::store
