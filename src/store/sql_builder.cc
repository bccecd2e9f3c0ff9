/*
 * Turns JSON filters, listing options and rows into SQL statements for one table. Conditions grow
 * bottom-up as fragments, each holding text with its bound parameters; an empty fragment means "no
 * condition" and drops out when fragments are joined. A listing is first broken into parts that
 * the select and the count share, and each statement is then assembled from them and handed to
 * Finish. Names from requests pass through Ident, which refuses some characters and quotes the
 * rest. The public statement methods check the project name first, because the table name is
 * written without a check of its own.
 */
#include "store/sql_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>

#include "store/local_time.h"
#include "store/relative_time.h"

namespace zolvex::store {
namespace {

using nlohmann::json;

// How deep "$or"/"$and" groups may nest; deeper filters are refused rather than recursed into.
constexpr int kMaxNesting = 32;

// Drops one '$' at most: "$price" becomes "price", and a lone "$" becomes empty, which
// AddGroupKeys reads as "use the group's own name".
std::string_view StripDollar(std::string_view s) {
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return s;
}

// Together with a column's time flag this decides whether a comparison uses the dialect's date
// text of the column. AppendFilterShape applies the same ParseLocal test, so the two have to
// change together.
bool IsTimeText(const json& value) {
  return value.is_string() && ParseLocal(value.get_ref<const std::string&>()).has_value();
}

// Joins non-empty fragments with `joiner`.
Fragment Join(std::vector<Fragment>&& parts, std::string_view joiner) {
  Fragment out;
  for (auto& part : parts) {
    // Operators that add no condition produce empty parts; joining them too would leave a stray "
    // AND " or " OR " in the text.
    if (part.Empty()) continue;
    if (!out.Empty()) out.Add(joiner);
    out.Add(std::move(part));
  }
  return out;
}

// Keeps an OR group together when it is joined with AND. Empty input stays empty instead of
// becoming "()", so an enclosing Join can still drop it.
Fragment Parenthesised(Fragment&& f) {
  Fragment out;
  if (f.Empty()) return out;
  out.Add("(").Add(std::move(f)).Add(")");
  return out;
}

// The values of an array with repeated values removed (first occurrence kept), without comparing
// every pair: lists come from requests and may be long. Texts, the usual case, go through a hash
// table of indexes with open addressing (no allocation per element); other values through an
// ordered set. The pointers point into `values`.
std::vector<const json*> Unique(const json& values) {
  std::vector<const json*> out;
  out.reserve(values.size());
  bool all_texts = true;
  // One value that is not a text sends the whole array to the ordered set below.
  for (const auto& v : values) all_texts = all_texts && v.is_string();
  if (all_texts) {
    // The table gets at least twice as many slots as there are values, so a probe is sure to reach
    // an empty slot and stop. Sizes are powers of two, which lets `& (slots - 1)` stand for the
    // modulo: 20 values need 40 slots, so 16 grows to 32 and then 64.
    std::size_t slots = 16;
    while (slots < values.size() * 2) slots *= 2;
    // Slots hold positions in `out`; this marker lies beyond every position of a list with fewer
    // than UINT32_MAX distinct texts.
    constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::vector<std::uint32_t> table(slots, kEmpty);
    std::hash<std::string_view> hash;
    for (const auto& v : values) {
      std::string_view text = v.get_ref<const std::string&>();
      std::size_t slot = hash(text) & (slots - 1);
      bool repeated = false;
      while (table[slot] != kEmpty) {
        // Different texts can meet in one slot, so the texts themselves decide, not the hash.
        if (out[table[slot]]->get_ref<const std::string&>() == text) {
          repeated = true;
          break;
        }
        // Linear probing: try the next slot, wrapping from the last to the first.
        slot = (slot + 1) & (slots - 1);
      }
      if (repeated) continue;
      table[slot] = static_cast<std::uint32_t>(out.size());
      out.push_back(&v);
    }
    return out;
  }
  struct ByValue {
    // Orders by the values pointed to, not by address. nlohmann::json compares numbers across
    // their kinds, so [1, 1.0] keeps just the 1.
    bool operator()(const json* a, const json* b) const { return *a < *b; }
  };
  std::set<const json*, ByValue> seen;
  for (const auto& v : values) {
    if (seen.insert(&v).second) out.push_back(&v);
  }
  return out;
}

std::optional<std::string> NumberLiteral(const json& value) {
  // Must come before the integer test, which is also true for unsigned values: read as signed, a
  // number above INT64_MAX would turn negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Infinity and NaN would be formatted as words, not as numeric literals, so they yield nothing
    // and the aggregate is skipped.
    if (!std::isfinite(d)) return std::nullopt;
    return fmt::format("{}", d);
  }
  return std::nullopt;
}

// "$first" and "$last" are the smallest and largest value, independent of any row order. Null
// marks an unknown operator, which AddAggregates skips.
const char* Aggregate(std::string_view op) {
  if (op == "$sum") return "SUM";
  if (op == "$avg") return "AVG";
  if (op == "$max" || op == "$last") return "MAX";
  if (op == "$min" || op == "$first") return "MIN";
  if (op == "$count") return "COUNT";
  return nullptr;
}

// 1 ascending, -1 descending, anything else nothing.
const char* Direction(const json& value) {
  if (!value.is_number()) return nullptr;
  // Compared as a double, so 1.0 sorts like 1; a text such as "1" has already been turned away.
  double d = value.get<double>();
  if (d == 1) return " ASC";
  if (d == -1) return " DESC";
  return nullptr;
}

json KeepColumns(const json& object, const TableDesc& table) {
  json out = json::object();
  for (const auto& [key, value] : object.items()) {
    if (table.FindColumn(key)) out[key] = value;
  }
  return out;
}

}  // namespace

// Chooses the bound type from the JSON type. Null becomes the empty alternative of Value, which
// IsNull recognises.
Value BindValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return std::monostate{};
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      // 18446744073709551615 does not fit into int64_t, where the cast would make it -1, so it is
      // bound as decimal text. AppendFilterShape marks the same boundary with 'U'.
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::to_string(value.get<std::uint64_t>());
      }
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string:
      return value.get<std::string>();
    default:
      // Arrays and objects are bound as their compact JSON text, for example {"a":1}.
      return value.dump();
  }
}

// Anchors choose the form: "^ab" is a prefix, "ab$" a suffix, "ab" a substring. '^' is tested
// first, so it wins when both are present, and a lone "^" is too short to be an anchor and is
// searched for as text. AppendFilterShape repeats these tests in the same order.
Derivation LikeDerivation(const json& pattern) {
  if (!pattern.is_string()) return Derivation::kLikeJson;
  const auto& text = pattern.get_ref<const std::string&>();
  if (text.empty()) return Derivation::kNone;
  if (text.size() > 1 && text.front() == '^') return Derivation::kLikePrefix;
  if (text.back() == '$') return Derivation::kLikeSuffix;
  return Derivation::kLikeContains;
}

// Computes the bound value from a node and its derivation alone. An Origin stores exactly this
// pair, so the value can be computed again from it.
Value Derive(const json& node, Derivation derivation) {
  switch (derivation) {
    case Derivation::kNone:
    case Derivation::kValue:
      return BindValue(node);
    case Derivation::kLikeJson:
      return "%" + node.dump() + "%";
    default:
      break;
  }
  // The three remaining derivations need a text: get_ref throws for any other type. LikeDerivation
  // returns them for non-empty strings, so removing one anchor character stays in bounds: "^ab"
  // gives "ab%" and "ab$" gives "%ab".
  const auto& text = node.get_ref<const std::string&>();
  if (derivation == Derivation::kLikePrefix) return text.substr(1) + "%";
  if (derivation == Derivation::kLikeSuffix) return "%" + text.substr(0, text.size() - 1);
  return "%" + text + "%";
}

// What a select and its count have in common, filled by Build. Names are already quoted and
// expressions are finished SQL; parameters occur in `where` alone.
struct SqlBuilder::Parts {
  bool distinct = false;
  std::vector<std::string> select;
  Fragment where;
  std::vector<std::string> group_by;
  bool grouped = false;  // aggregates or GROUP BY: the count is over the grouped result
  std::string order_by;
};

SqlBuilder::SqlBuilder(const Dialect& dialect, std::string project, const TableDesc& table,
                       bool record_destination)
    : dialect_(dialect),
      project_(std::move(project)),
      table_(table),
      record_destination_(record_destination) {}

Result<std::string> SqlBuilder::Ident(std::string_view name) const {
  // Taken as unsigned because the bytes of non-ASCII UTF-8 names are 0x80 and above; as signed
  // values they would be negative and count as control characters.
  for (unsigned char c : name) {
    // ':' and '\'' inside a quoted identifier would be read by the client library as a parameter
    // or the start of a string literal; control characters mark parameters while building.
    if (c == ':' || c == '\'' || c < 0x20 || c == 0x7f) {
      // The name may come from a header and need not be valid UTF-8; dump() must not throw.
      return Fail(
          Errorf("invalid identifier: {}",
                 json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace)));
    }
  }
  return dialect_.Quote(name);
}

Result<SqlBuilder::ColumnRef> SqlBuilder::Col(std::string_view name) const {
  auto quoted = Ident(name);
  if (!quoted) return Fail(quoted.error());
  const Column* column = table_.FindColumn(name);
  // A declared column's type decides. A name the descriptor lacks falls back to the naming rule of
  // IsTimeKey, so undeclared time fields are still compared as dates.
  bool time = column ? column->type == ColumnType::kTime : IsTimeKey(name);
  return ColumnRef{std::move(*quoted), time};
}

// Writes the project name without testing it here. That is why the public statement methods call
// Ident(project_) first and use just its error; a new statement method has to do the same.
std::string SqlBuilder::Target() const { return dialect_.Table(project_, table_.name); }

// ---- conditions --------------------------------------------------------------------------------

Result<Fragment> SqlBuilder::Where(const json& filter) const {
  // No filter at all is allowed and gives an empty fragment. UpdateFilter and DeleteFilter refuse
  // that result, while listings then cover every row.
  if (filter.is_null()) return Fragment{};
  if (!filter.is_object()) return Fail(Error("filter must be an object"));
  std::vector<Fragment> parts;
  for (const auto& [key, value] : filter.items()) {
    auto part = KeyCondition(key, value);
    if (!part) return Fail(part.error());
    parts.push_back(std::move(*part));
  }
  return Join(std::move(parts), " AND ");
}

// The order of the tests matters: group keys first, then dotted keys as JSON paths, then column
// names. With a column, an object value is read as operators and anything else as a plain
// comparison.
Result<Fragment> SqlBuilder::KeyCondition(const std::string& key, const json& value) const {
  if (key == "$or") return Group(value, " OR ");
  if (key == "$and") return Group(value, " AND ");
  if (key.find('.') != std::string::npos) return PathCondition(key, value);
  auto col = Col(key);
  if (!col) return Fail(col.error());
  if (value.is_object()) return Operators(*col, value);
  return Plain(*col, value);
}

Result<Fragment> SqlBuilder::Group(const json& value, const char* joiner) const {
  // Nesting recurses through Where and KeyCondition back into this method, none of which passes a
  // depth, so a per-thread counter carries it. Both ways out of the loop below take the increment
  // back; a missed one would make later filters on the thread start too deep.
  thread_local int depth = 0;
  if (depth >= kMaxNesting) return Fail(Error("filter nests too deeply"));
  // An object in place of an array is one group of equalities joined by AND, whichever joiner was
  // asked for: {"$or": {"a": 1, "b": 2}} requires both.
  if (value.is_object()) {
    auto all = PlainEqualities(value);
    if (!all) return Fail(all.error());
    return Parenthesised(std::move(*all));
  }
  if (!value.is_array()) return Fragment{};
  std::vector<Fragment> parts;
  ++depth;
  for (const auto& element : value) {
    // Elements that are not objects are skipped: for "$or", [{"a": 1}, "x", {"b": 2}] gives ((a =
    // 1) OR (b = 2)), with the numbers bound.
    if (!element.is_object()) continue;
    auto part = Where(element);
    if (!part) {
      --depth;
      return Fail(part.error());
    }
    // An element with several keys is an AND of its own and needs parentheses under the joiner; an
    // element {} becomes empty and vanishes.
    parts.push_back(Parenthesised(std::move(*part)));
  }
  --depth;
  return Parenthesised(Join(std::move(parts), joiner));
}

// Unlike Where, this reads no groups, paths or operators: each key is taken as a column name, and
// an object value is compared as its JSON text.
Result<Fragment> SqlBuilder::PlainEqualities(const json& object) const {
  std::vector<Fragment> parts;
  for (const auto& [key, value] : object.items()) {
    auto col = Col(key);
    if (!col) return Fail(col.error());
    parts.push_back(Plain(*col, value));
  }
  return Join(std::move(parts), " AND ");
}

Fragment SqlBuilder::Plain(const ColumnRef& col, const json& value) const {
  Fragment f;
  // In SQL "= NULL" is not true for any row, so null needs its own test.
  if (value.is_null()) return f.Add(col.quoted).Add(" IS NULL");
  if (value.is_array()) return InList(col, value, false);
  return Compare(col, "=", value);
}

Fragment SqlBuilder::Compare(const ColumnRef& col, std::string_view op, const json& value) const {
  Fragment f;
  // Both sides must be times. A number, or a text that is no local time, is compared with the raw
  // column even when the column is a time.
  f.Add(col.time && IsTimeText(value) ? dialect_.DateColumn(col.quoted) : col.quoted);
  // The origin points at the JSON node itself and holds no copy, so it is usable just as long as
  // that node lives.
  f.Add(" ").Add(op).Add(" ").Bind(BindValue(value), Origin{&value, Derivation::kValue});
  return f;
}

Fragment SqlBuilder::InList(const ColumnRef& col, const json& values, bool negate) const {
  Fragment f;
  // The pointers lead into `values`, so they can serve as the origins of the bound elements below.
  std::vector<const json*> unique = Unique(values);
  if (unique.empty()) {
    // Nothing is in an empty list; everything is outside it.
    if (!negate) f.Add("1 = 0");
    return f;
  }
  // One column expression serves the whole list, so a single element that is no date-time makes
  // all of them compare with the raw column.
  bool all_times = col.time;
  for (const json* v : unique) all_times = all_times && IsTimeText(*v);
  f.Add(all_times ? dialect_.DateColumn(col.quoted) : col.quoted);
  f.Add(negate ? " NOT IN (" : " IN (");
  f.params.reserve(f.params.size() + unique.size());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i) f.Add(", ");
    f.Bind(BindValue(*unique[i]), Origin{unique[i], Derivation::kValue});
  }
  return f.Add(")");
}

Fragment SqlBuilder::Like(const ColumnRef& col, const json& pattern, bool negate) const {
  Fragment f;
  Derivation derivation = LikeDerivation(pattern);
  // An empty pattern adds no condition, in the negated form as well.
  if (derivation == Derivation::kNone) return f;
  return f.Add(col.quoted)
      .Add(negate ? " NOT LIKE " : " LIKE ")
      .Bind(Derive(pattern, derivation), Origin{&pattern, derivation});
}

Fragment SqlBuilder::Not(const ColumnRef& col, const json& value) const {
  Fragment f;
  if (!value.is_object()) {
    if (value.is_null()) return f.Add(col.quoted).Add(" IS NOT NULL");
    if (value.is_array()) return InList(col, value, true);
    return Compare(col, "<>", value);
  }
  // not (a and b) = (not a) or (not b): the negated bounds are alternatives.
  std::vector<Fragment> alternatives;
  std::vector<Fragment> parts;
  // Bounds are collected apart from lists and patterns: {"$gte": 5, "$lt": 9} becomes (x < 5 OR x
  // >= 9). Operators not named here add nothing.
  for (const auto& [op, operand] : value.items()) {
    if (op == "$gt") {
      alternatives.push_back(Compare(col, "<=", operand));
    } else if (op == "$gte") {
      alternatives.push_back(Compare(col, "<", operand));
    } else if (op == "$lt") {
      alternatives.push_back(Compare(col, ">=", operand));
    } else if (op == "$lte") {
      alternatives.push_back(Compare(col, ">", operand));
    } else if (op == "$in") {
      if (operand.is_array()) parts.push_back(InList(col, operand, true));
    } else if (op == "$regex") {
      parts.push_back(Like(col, operand, true));
    }
  }
  // Bounds go in as one parenthesised part, since OR binds more weakly than the AND that joins it
  // to the rest. Without bounds the part is empty and Join drops it.
  parts.insert(parts.begin(), Parenthesised(Join(std::move(alternatives), " OR ")));
  return Join(std::move(parts), " AND ");
}

// Each operator gives at most one part and all parts must hold: {"$gte": 1, "$lt": 5} becomes x >=
// 1 AND x < 5.
Fragment SqlBuilder::Operators(const ColumnRef& col, const json& ops) const {
  std::vector<Fragment> parts;
  for (const auto& [op, v] : ops.items()) {
    if (op == "$eq") {
      parts.push_back(Plain(col, v));
    } else if (op == "$ne") {
      // "<>" can express neither a null nor a list, so these become IS NOT NULL and NOT IN.
      if (v.is_null()) {
        Fragment f;
        parts.push_back(std::move(f.Add(col.quoted).Add(" IS NOT NULL")));
      } else if (v.is_array()) {
        parts.push_back(InList(col, v, true));
      } else {
        parts.push_back(Compare(col, "<>", v));
      }
    } else if (op == "$gt") {
      parts.push_back(Compare(col, ">", v));
    } else if (op == "$gte") {
      parts.push_back(Compare(col, ">=", v));
    } else if (op == "$lt") {
      parts.push_back(Compare(col, "<", v));
    } else if (op == "$lte") {
      parts.push_back(Compare(col, "<=", v));
    } else if (op == "$in" || op == "$nin") {
      // An operand that is no array adds no condition; the same goes for "$exists" with anything
      // but a boolean.
      if (v.is_array()) parts.push_back(InList(col, v, op == "$nin"));
    } else if (op == "$regex") {
      parts.push_back(Like(col, v, false));
    } else if (op == "$exists") {
      if (v.is_boolean()) {
        Fragment f;
        parts.push_back(
            std::move(f.Add(col.quoted).Add(v.get<bool>() ? " IS NOT NULL" : " IS NULL")));
      }
    } else if (op == "$not") {
      parts.push_back(Not(col, v));
    } else {
      // An unlisted key is no error: its operand is compared like a plain value, so {"$other": 3}
      // reads as equal to 3.
      parts.push_back(Plain(col, v));
    }
  }
  return Join(std::move(parts), " AND ");
}

Result<Fragment> SqlBuilder::PathCondition(const std::string& key, const json& value) const {
  // Relies on KeyCondition to send just keys with a dot. "attrs.size.w" splits into column "attrs"
  // and path ["size", "w"].
  std::size_t dot = key.find('.');
  std::vector<std::string> path;
  for (std::size_t start = dot + 1;;) {
    std::size_t next = key.find('.', start);
    // For the last step `next` is npos, which substr takes as "up to the end".
    path.push_back(key.substr(start, next == std::string::npos ? next : next - start));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  auto column = Ident(key.substr(0, dot));
  if (!column) return Fail(column.error());

  // Matches the value at the path. A list becomes one equality per distinct element, joined by OR,
  // because the dialect call takes a single value.
  auto equals = [&](const json& v) {
    Fragment f;
    if (!v.is_array()) {
      dialect_.JsonPathEquals(*column, path, BindValue(v), f);
      return f;
    }
    std::vector<Fragment> alternatives;
    for (const json* element : Unique(v)) {
      Fragment one;
      dialect_.JsonPathEquals(*column, path, BindValue(*element), one);
      alternatives.push_back(std::move(one));
    }
    // As in InList, nothing is in an empty list. Without this the empty alternatives would vanish
    // and every row would match.
    if (alternatives.empty()) return std::move(f.Add("1 = 0"));
    return Parenthesised(Join(std::move(alternatives), " OR "));
  };

  if (!value.is_object()) return equals(value);
  // Only equality reaches into the JSON value; any other operator names the whole key as a column.
  std::vector<Fragment> parts;
  json others = json::object();
  for (const auto& [op, operand] : value.items()) {
    if (op == "$eq") {
      parts.push_back(equals(operand));
    } else {
      others[op] = operand;
    }
  }
  if (!others.empty()) {
    auto col = Col(key);
    if (!col) return Fail(col.error());
    parts.push_back(Operators(*col, others));
  }
  return Join(std::move(parts), " AND ");
}

// ---- listings ----------------------------------------------------------------------------------

Result<std::string> SqlBuilder::OrderBy(const json& sort) const {
  std::string out;
  // nlohmann::json objects iterate in name order, so {"b": 1, "a": -1} sorts by a descending and
  // then b ascending. A chosen precedence needs separate entries in "sorts".
  for (const auto& [key, value] : sort.items()) {
    const char* direction = Direction(value);
    // Skipped before the name is looked at, so a key without a usable direction cannot fail the
    // query through its name.
    if (!direction) continue;
    auto quoted = Ident(key);
    if (!quoted) return Fail(quoted.error());
    out += (out.empty() ? "" : ", ") + *quoted + direction;
  }
  return out;
}

// Projection and sort keys of a listing as the query will use them: without empty projection keys,
// and for a record destination without keys that are not its columns (unless the query groups).
SqlBuilder::Kept SqlBuilder::KeptKeys(const QueryOption& option) const {
  Kept kept{json::object(), option.sort, option.sorts};
  for (const auto& [key, value] : option.project.items()) {
    if (!key.empty()) kept.project[key] = value;
  }
  // A grouping query may sort by the aliases it defines, which are not table columns, so its keys
  // are left alone.
  if (option.group_by.empty() && record_destination_) {
    kept.project = KeepColumns(kept.project, table_);
    kept.sort = KeepColumns(kept.sort, table_);
    for (auto& s : kept.sorts) s = KeepColumns(s, table_);
  }
  return kept;
}

// "groupFields": one aggregate(argument) AS name per known operator; unknown operators and
// arguments that are neither a column nor a number add nothing.
Status SqlBuilder::AddAggregates(const json& group_fields, Grouping& grouping) const {
  // {"total": {"$sum": "$price"}} gives SUM(price) AS total, with both names quoted; {"n":
  // {"$count": 1}} gives COUNT(1) AS n.
  for (const auto& [name, ops] : group_fields.items()) {
    if (!ops.is_object()) continue;
    auto alias = Ident(name);
    if (!alias) return Fail(alias.error());
    for (const auto& [op, argument] : ops.items()) {
      const char* aggregate = Aggregate(op);
      if (!aggregate) continue;
      std::string operand;
      if (argument.is_string()) {
        auto quoted = Ident(StripDollar(argument.get_ref<const std::string&>()));
        if (!quoted) return Fail(quoted.error());
        operand = *quoted;
      } else if (auto literal = NumberLiteral(argument)) {
        // Goes into the SQL text and is not bound, which is why ListingShape records aggregate
        // arguments exactly.
        operand = *literal;
      } else {
        continue;
      }
      grouping.computed.push_back(fmt::format("{}({}) AS {}", aggregate, operand, *alias));
    }
  }
  return {};
}

// "groupBy": a column, or a date bucket of a column (whose alias orders the groups when the query
// has no sort of its own).
Status SqlBuilder::AddGroupKeys(const json& group_by, Grouping& grouping, Parts& parts) const {
  for (const auto& [name, spec] : group_by.items()) {
    auto alias = Ident(name);
    if (!alias) return Fail(alias.error());
    if (spec.is_string()) {
      std::string_view column = StripDollar(spec.get_ref<const std::string&>());
      // {"status": "$state"} groups by state under the name status; with "" or "$" the group name
      // is itself the column.
      auto quoted = Ident(column.empty() ? std::string_view(name) : column);
      if (!quoted) return Fail(quoted.error());
      grouping.computed.push_back(*quoted + " AS " + *alias);
      // GROUP BY repeats the expression and not the alias, so the list can also serve as the
      // select list in CountFrom.
      parts.group_by.push_back(*quoted);
      continue;
    }
    if (!spec.is_object()) continue;
    for (const auto& [key, argument] : spec.items()) {
      std::string format;
      // Normally the argument itself names the date column. "$dateToString" holds it one level
      // down, under "date" beside "format".
      const json* date = &argument;
      if (key == "$dateToString") {
        if (!argument.is_object() || !argument.contains("format") || !argument.contains("date") ||
            !argument["format"].is_string()) {
          continue;
        }
        format = argument["format"].get<std::string>();
        date = &argument["date"];
      }
      auto pattern = dialect_.BucketPattern(key, format);
      // The dialect knows no pattern for this key, or no column is named: go on to the spec's next
      // key.
      if (!pattern || !date->is_string()) continue;
      auto quoted = Ident(StripDollar(date->get_ref<const std::string&>()));
      if (!quoted) return Fail(quoted.error());
      std::string bucket = dialect_.DateBucket(*quoted, *pattern);
      grouping.computed.push_back(bucket + " AS " + *alias);
      parts.group_by.push_back(bucket);
      // Remembered so that AddOrder can sort by the buckets when the query brings no order.
      grouping.bucket_aliases.push_back(*alias);
      // One bucket per group name: the first usable key, in name order, ends the search.
      break;
    }
  }
  return {};
}

// The selected columns: the distinct columns, else the projection, then the computed expressions;
// every column when there are none.
Status SqlBuilder::AddColumns(const json& distinct, const json& project, const Grouping& grouping,
                              Parts& parts) const {
  parts.distinct = !distinct.empty();
  // Distinct columns take the place of the projection. Just the keys are read; their values have
  // no influence.
  for (const auto& [key, value] : (parts.distinct ? distinct : project).items()) {
    auto quoted = Ident(key);
    if (!quoted) return Fail(quoted.error());
    parts.select.push_back(*quoted);
  }
  parts.select.insert(parts.select.end(), grouping.computed.begin(), grouping.computed.end());
  // Reached without any projection, and also when KeptKeys removed each of its keys.
  if (parts.select.empty()) parts.select.push_back("*");
  return {};
}

// "sort", then each of "sorts"; without any, the date buckets ascending.
Status SqlBuilder::AddOrder(const Kept& kept, const Grouping& grouping, Parts& parts) const {
  auto order = OrderBy(kept.sort);
  if (!order) return Fail(order.error());
  parts.order_by = *order;
  for (const auto& s : kept.sorts) {
    auto more = OrderBy(s);
    if (!more) return Fail(more.error());
    if (!more->empty()) parts.order_by += (parts.order_by.empty() ? "" : ", ") + *more;
  }
  // Tests the text that was produced, not the option, so a sort whose keys all lack a direction
  // also falls back to the buckets.
  if (parts.order_by.empty()) {
    for (const auto& alias : grouping.bucket_aliases) {
      parts.order_by += (parts.order_by.empty() ? "" : ", ") + alias + " ASC";
    }
  }
  return {};
}

Result<SqlBuilder::Parts> SqlBuilder::Build(const QueryOption& option) const {
  Parts parts;
  Kept kept = KeptKeys(option);
  auto where = Where(option.filter);
  if (!where) return Fail(where.error());
  parts.where = std::move(*where);

  Grouping grouping;
  // Runs before AddGroupKeys, and both append to `computed`, so aggregates precede group columns
  // in the select list. AddColumns has to follow both, and AddOrder needs the bucket aliases.
  if (auto s = AddAggregates(option.group_fields, grouping); !s) return Fail(s.error());
  if (!option.group_fields.empty()) {
    // Aggregates replace the client's projection.
    kept.project = json::object();
    // Aggregates without group keys still fold the matches into one result row, so a count has to
    // run over that result.
    parts.grouped = !grouping.computed.empty();
  }
  if (auto s = AddGroupKeys(option.group_by, grouping, parts); !s) return Fail(s.error());
  parts.grouped = parts.grouped || !parts.group_by.empty();

  if (auto s = AddColumns(option.distinct, kept.project, grouping, parts); !s) {
    return Fail(s.error());
  }
  if (auto s = AddOrder(kept, grouping, parts); !s) return Fail(s.error());
  return parts;
}

namespace {

Fragment SelectText(const std::vector<std::string>& select, bool distinct,
                    const std::string& target, const Fragment& where,
                    const std::vector<std::string>& group_by) {
  Fragment f;
  // Used for the listing itself and for the inner query of CountFrom. Order and limit are left to
  // SelectFrom because a count must not depend on them.
  f.Add(distinct ? "SELECT DISTINCT " : "SELECT ");
  for (std::size_t i = 0; i < select.size(); ++i) f.Add(i ? ", " : "").Add(select[i]);
  f.Add(" FROM ").Add(target);
  if (!where.Empty()) f.Add(" WHERE ").Add(where);
  // The first key brings " GROUP BY " along, the later ones a comma, so an empty list adds no
  // clause.
  for (std::size_t i = 0; i < group_by.size(); ++i) f.Add(i ? ", " : " GROUP BY ").Add(group_by[i]);
  return f;
}

}  // namespace

Result<Statement> SqlBuilder::Select(const QueryOption& option) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  auto parts = Build(option);
  if (!parts) return Fail(parts.error());
  return SelectFrom(*parts, option);
}

Result<Statement> SqlBuilder::CountMatching(const QueryOption& option, bool with_distinct) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  auto parts = Build(option);
  if (!parts) return Fail(parts.error());
  return CountFrom(*parts, with_distinct);
}

Result<SqlBuilder::Listing> SqlBuilder::List(const QueryOption& option) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  auto parts = Build(option);
  if (!parts) return Fail(parts.error());
  Listing out;
  if (option.without_body || option.with_count) {
    // Both statements come from one Build. Beside a body the count respects DISTINCT, so it
    // matches the listed rows; without a body it leaves DISTINCT out. A request without a body
    // gets its count even when `with_count` is off.
    out.count = CountFrom(*parts, !option.without_body);
  }
  if (!option.without_body) out.select = SelectFrom(*parts, option);
  return out;
}

// ---- shapes -------------------------------------------------------------------------------------

namespace {

// Appends `text` so that no two texts append alike: its length, then the bytes.
void AppendText(std::string_view text, std::string& key) {
  // "ab" then "c" appends 2:ab1:c, while "a" then "bc" appends 1:a2:bc; without lengths both would
  // read "abc".
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// Appends the whole value, exactly (names, directions, aggregate arguments: all written into SQL).
void AppendExact(const json& value, std::string& key) {
  // A letter for the type and a closing ';' after numbers keep neighbours apart: 1 then 23 gives
  // u1;u23; and 12 then 3 gives u12;u3;. Signed and unsigned 1 differ here, which costs a second
  // key for the same SQL but does not mix up two statements.
  switch (value.type()) {
    case json::value_t::object:
      key += '{';
      for (const auto& [name, element] : value.items()) {
        AppendText(name, key);
        AppendExact(element, key);
      }
      key += '}';
      return;
    case json::value_t::array:
      key += '[';
      for (const auto& element : value) AppendExact(element, key);
      key += ']';
      return;
    case json::value_t::string:
      key += 's';
      AppendText(value.get_ref<const std::string&>(), key);
      return;
    case json::value_t::boolean:
      key += value.get<bool>() ? 'T' : 'F';
      return;
    case json::value_t::number_integer:
      key += 'i';
      key += std::to_string(value.get<std::int64_t>());
      key += ';';
      return;
    case json::value_t::number_unsigned:
      key += 'u';
      key += std::to_string(value.get<std::uint64_t>());
      key += ';';
      return;
    case json::value_t::number_float:
      key += 'f';
      key += fmt::format("{}", value.get<double>());  // shortest text that reads back exactly
      key += ';';
      return;
    default:
      key += 'n';
      return;
  }
}

// How deep a filter's shape is followed; a deeper filter is built without the cache.
constexpr int kMaxShapeDepth = 64;

// Appends the filter with each value reduced to what the conditions' text depends on, and collects
// its nodes in walk order. False when the filter has a JSON path key (its values are bound per
// dialect without an origin) or nests deeper than kMaxShapeDepth.
bool AppendFilterShape(const json& value, std::string& key, std::vector<const json*>& nodes,
                       int depth = 0) {
  // A group uses two levels, its array and the element object. After a false return `key` and
  // `nodes` are incomplete and must not be used.
  if (depth > kMaxShapeDepth) return false;
  // Containers are recorded as well as leaves. Filters with equal shapes are walked alike, so the
  // same position in two such lists holds corresponding nodes.
  nodes.push_back(&value);
  switch (value.type()) {
    case json::value_t::object:
      key += '{';
      for (const auto& [name, element] : value.items()) {
        if (name.find('.') != std::string::npos) return false;
        AppendText(name, key);
        if (!AppendFilterShape(element, key, nodes, depth + 1)) return false;
      }
      key += '}';
      return true;
    case json::value_t::array: {
      // Repeated elements are dropped from lists: which ones is part of the shape.
      std::vector<const json*> unique = Unique(value);
      std::size_t next = 0;
      key += '[';
      for (const auto& element : value) {
        // Unique keeps first occurrences in order, so one forward index is enough to tell them
        // from repeats. ["a", "b", "a"] gives [scsc=sc], while ["a", "a", "b"] gives [sc=scsc].
        if (next < unique.size() && unique[next] == &element) {
          ++next;
        } else {
          key += '=';
        }
        if (!AppendFilterShape(element, key, nodes, depth + 1)) return false;
      }
      key += ']';
      return true;
    }
    case json::value_t::string: {
      // A date-time text compares with the date text of a time column; a pattern's anchors choose
      // its LIKE form; an empty pattern adds no condition.
      const auto& text = value.get_ref<const std::string&>();
      key += 's';
      // Has to follow the tests of LikeDerivation in the same order; otherwise patterns with
      // different LIKE forms would share a key. The empty case comes first because front() and
      // back() need a character.
      key += text.empty()                             ? 'e'
             : text.size() > 1 && text.front() == '^' ? 'p'
             : text.back() == '$'                     ? 'x'
                                                      : 'c';
      // The same test as IsTimeText: it decides whether a time column is compared through its date
      // text.
      if (ParseLocal(text)) key += 't';
      return true;
    }
    case json::value_t::boolean:
      key += value.get<bool>() ? 'T' : 'F';  // "$exists" writes its truth into the text
      return true;
    // The number itself is bound and does not show in the SQL, so its kind is enough; 5 and 7
    // share a shape.
    case json::value_t::number_integer:
      key += 'i';
      return true;
    case json::value_t::number_unsigned:
      // Beyond the signed range it is bound as a text.
      key += value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? 'U' : 'u';
      return true;
    case json::value_t::number_float:
      key += 'f';
      return true;
    default:
      key += 'n';
      return true;
  }
}

}  // namespace

bool SqlBuilder::ListingShape(const QueryOption& option, std::string& key,
                              std::vector<const json*>& nodes) const {
  // Everything that can change the SQL of a listing has to enter the key. A new option or
  // descriptor property that Build, SelectFrom or CountFrom reads must be added here, or listings
  // with different SQL would get equal keys.
  key.clear();
  nodes.clear();
  key += static_cast<char>('0' + static_cast<int>(dialect_.Kind()));
  key += record_destination_ ? 'r' : 'g';
  AppendText(project_, key);
  AppendText(table_.name, key);
  // Column names decide which keys KeptKeys retains, and types decide which comparisons use date
  // text.
  for (const auto& column : table_.columns) {
    AppendText(column.name, key);
    key += static_cast<char>('0' + static_cast<int>(column.type));
  }
  // Limit and skip are written as digits into the SQL, so their exact values belong to the key;
  // '-' marks an absent one.
  key += option.limit ? 'L' + std::to_string(*option.limit) + ';' : "-";
  key += option.skip ? 'S' + std::to_string(*option.skip) + ';' : "-";
  key += option.with_count ? 'C' : '-';
  key += option.without_body ? 'B' : '-';
  AppendExact(option.sort, key);
  key += '[';
  for (const auto& s : option.sorts) AppendExact(s, key);
  key += ']';
  AppendExact(option.project, key);
  AppendExact(option.group_by, key);
  AppendExact(option.group_fields, key);
  AppendExact(option.distinct, key);
  // Filter values are reduced to their shape, unlike the parts above. The result is false when the
  // filter cannot be keyed.
  return AppendFilterShape(option.filter, key, nodes);
}

Statement SqlBuilder::SelectFrom(const Parts& parts, const QueryOption& option) const {
  Fragment f = SelectText(parts.select, parts.distinct, Target(), parts.where, parts.group_by);
  if (!parts.order_by.empty()) f.Add(" ORDER BY ").Add(parts.order_by);
  const auto& skip = option.skip;
  const auto& limit = option.limit;
  // A skip takes effect just together with a limit. A skip alone, or a negative value in either,
  // adds no clause, and the result is not cut.
  if (skip && *skip >= 0 && limit && *limit >= 0) {
    f.Add(fmt::format(" LIMIT {} OFFSET {}", *limit, *skip));
  } else if (!skip && limit && *limit >= 0) {
    f.Add(fmt::format(" LIMIT {}", *limit));
  }
  return Finish(std::move(f));
}

Statement SqlBuilder::CountFrom(const Parts& parts, bool with_distinct) const {
  bool distinct = with_distinct && parts.distinct;
  Fragment f;
  // Plain rows can be counted directly, and the select list does not matter.
  if (!parts.grouped && !distinct) {
    f.Add("SELECT COUNT(*) FROM ").Add(Target());
    if (!parts.where.Empty()) f.Add(" WHERE ").Add(parts.where);
    return Finish(std::move(f));
  }
  // With GROUP BY, a direct COUNT(*) would give one number per group, so the grouped result
  // becomes a subquery whose rows are counted. Aggregates without group keys count as 1.
  std::vector<std::string> select = parts.select;
  // The group keys alone already give one row per group. With DISTINCT the full list must stay,
  // since it decides which rows are equal.
  if (!distinct && !parts.group_by.empty()) select = parts.group_by;
  f.Add("SELECT COUNT(*) FROM (")
      .Add(SelectText(select, distinct, Target(), parts.where, parts.group_by))
      .Add(") AS counted");
  return Finish(std::move(f));
}

Result<Statement> SqlBuilder::CountFilter(const json& filter) const {
  QueryOption option;
  option.filter = filter;
  return CountMatching(option, false);
}

// ---- single rows and writes --------------------------------------------------------------------

namespace {

// Falls back to "id" when the descriptor marks no key. The name comes from the descriptor and not
// from a request, so callers quote it directly without Ident.
std::string PrimaryKeyName(const TableDesc& table) {
  const Column* pk = table.PrimaryKey();
  return pk ? pk->name : "id";
}

}  // namespace

// Decides what a partial update writes. Null is tested first, so it is unset even in an optional
// column; an optional column then accepts an empty text or 0, which a plain column treats as
// unset.
bool SqlBuilder::IsSet(const Column& column, const Value& value) {
  if (IsNull(value)) return false;
  if (column.optional) return true;
  if (const auto* s = std::get_if<std::string>(&value)) return !s->empty();
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  if (const auto* d = std::get_if<double>(&value)) return *d != 0;
  // Remaining kinds, such as a timestamp, have no empty value and count as set.
  return true;
}

Result<Statement> SqlBuilder::FindByID(std::string_view id) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  Fragment f;
  f.Add("SELECT * FROM ")
      .Add(Target())
      .Add(" WHERE ")
      .Add(dialect_.Quote(PrimaryKeyName(table_)))
      .Add(" = ")
      .Bind(std::string(id))
      .Add(" LIMIT 1");
  return Finish(std::move(f));
}

Result<Statement> SqlBuilder::Insert(const Row& row, Timestamp now) const {
  // Views the row as a span of one without copying it; InsertMany copies the values it binds.
  return InsertMany(std::span<const Row>(&row, 1), now);
}

Result<Statement> SqlBuilder::InsertMany(std::span<const Row> rows, Timestamp now) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  // Also protects rows.front() below, which is undefined for an empty span.
  if (rows.empty()) return Fail(Error("nothing to insert"));
  Fragment f;
  f.Add("INSERT INTO ").Add(Target()).Add(" (");
  std::vector<const Column*> columns;
  for (const auto& field : rows.front()) {
    auto quoted = Ident(field.column);
    if (!quoted) return Fail(quoted.error());
    f.Add(columns.empty() ? "" : ", ").Add(*quoted);
    // Runs parallel to the first row's fields; null stands for a column the descriptor does not
    // know.
    columns.push_back(table_.FindColumn(field.column));
  }
  f.Add(") VALUES ");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Checked before the inner loop, which indexes the row by the first row's length.
    if (rows[r].size() != columns.size())
      return Fail(Error("rows of one insert differ in columns"));
    f.Add(r ? ", (" : "(");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Field& field = rows[r][i];
      // Values belong to columns by position alone, so a row (b, a) after a first row (a, b) is
      // refused, although it has the same columns.
      if (field.column != rows.front()[i].column) {
        return Fail(Error("rows of one insert differ in columns"));
      }
      Value value = field.value;
      // Replaces null and nothing else; a time that was given stays. All rows of one call get the
      // same `now`.
      if (columns[i] && columns[i]->auto_create_time && IsNull(value)) value = now;
      f.Add(i ? ", " : "").Bind(std::move(value));
    }
    f.Add(")");
  }
  return Finish(std::move(f));
}

// Builds the SET list, which may come out empty; both callers then return an empty Statement.
// Without `set_fields_only` nulls and empty values are written too.
Result<Fragment> SqlBuilder::Assignments(const Row& row, bool set_fields_only) const {
  std::string pk = PrimaryKeyName(table_);
  Fragment f;
  for (const auto& field : row) {
    // The primary key identifies the row and is not rewritten, even when the given row carries it.
    if (field.column == pk) continue;
    const Column* column = table_.FindColumn(field.column);
    if (set_fields_only) {
      // A default Column is not optional, so columns missing from the descriptor follow the plain
      // rule: empty or zero means unset.
      Column plain;
      if (!IsSet(column ? *column : plain, field.value)) continue;
    }
    auto quoted = Ident(field.column);
    if (!quoted) return Fail(quoted.error());
    if (!f.Empty()) f.Add(", ");
    f.Add(*quoted).Add(" = ").Bind(field.value);
  }
  return f;
}

Result<Statement> SqlBuilder::UpdateByID(std::string_view id, const Row& row,
                                         bool set_fields_only) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  auto set = Assignments(row, set_fields_only);
  if (!set) return Fail(set.error());
  // "SET" followed by nothing is no valid SQL. An empty Statement is a success with nothing to
  // run, which the caller has to recognise.
  if (set->Empty()) return Statement{};
  Fragment f;
  f.Add("UPDATE ")
      .Add(Target())
      .Add(" SET ")
      .Add(*set)
      .Add(" WHERE ")
      .Add(dialect_.Quote(PrimaryKeyName(table_)))
      .Add(" = ")
      .Bind(std::string(id));
  return Finish(std::move(f));
}

Result<Statement> SqlBuilder::UpdateFilter(const Row& row, const json& filter) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  // Fields that are not set are left out, so this method cannot write a null or clear a plain
  // column.
  auto set = Assignments(row, true);
  if (!set) return Fail(set.error());
  // The built condition is tested below, not the JSON: a filter such as {"a": {"$regex": ""}} adds
  // nothing and is refused just like {}.
  auto where = Where(filter);
  if (!where) return Fail(where.error());
  // An empty filter would write every row of the project; it is refused.
  if (where->Empty()) return Fail(Error("WHERE conditions required"));
  // Tested after the filter, so an update without conditions is an error even when there is
  // nothing to write.
  if (set->Empty()) return Statement{};
  Fragment f;
  f.Add("UPDATE ").Add(Target()).Add(" SET ").Add(*set).Add(" WHERE ").Add(*where);
  return Finish(std::move(f));
}

Result<Statement> SqlBuilder::DeleteByID(std::string_view id) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  Fragment f;
  f.Add("DELETE FROM ")
      .Add(Target())
      .Add(" WHERE ")
      .Add(dialect_.Quote(PrimaryKeyName(table_)))
      .Add(" = ")
      .Bind(std::string(id));
  return Finish(std::move(f));
}

Result<Statement> SqlBuilder::DeleteFilter(const json& filter) const {
  auto target = Ident(project_);
  if (!target) return Fail(target.error());
  // Malformed filters fail here; filters that are well formed but yield no condition, including
  // null, are caught by the next test.
  auto where = Where(filter);
  if (!where) return Fail(where.error());
  // An empty filter would delete every row of the project; it is refused.
  if (where->Empty()) return Fail(Error("WHERE conditions required"));
  Fragment f;
  f.Add("DELETE FROM ").Add(Target()).Add(" WHERE ").Add(*where);
  return Finish(std::move(f));
}

}  // namespace zolvex::store
