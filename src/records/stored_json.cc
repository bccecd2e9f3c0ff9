/*
 * Converts between a table row and a JSON object, with the table's column list driving both
 * directions. Writing goes by the type the row's value actually holds, while reading goes by the
 * type the column declares. Anything in the input that is not a column is never looked at, and the
 * first refused value ends the read with an error, so no partly filled row is returned.
 */
#include "records/stored_json.h"

#include "records/convert.h"

namespace zolvex::records {

using nlohmann::json;

json StoredToJson(const store::TableDesc& table, const store::Row& row) {
  json out = json::object();
  for (const auto& column : table.columns) {
    const store::Value* v = store::FindValue(row, column.name);
    if (!v || store::IsNull(*v)) continue;
    if (const auto* s = std::get_if<std::string>(v)) {
      // An empty text in an optional column is written, since there it differs from NULL. In a
      // plain column it is dropped, because StoredFromJson puts the empty text back for a missing
      // key.
      if (!s->empty() || column.optional) out[column.name] = *s;
    } else if (const auto* b = std::get_if<bool>(v)) {
      if (*b || column.optional) out[column.name] = *b;
    } else if (const auto* n = std::get_if<std::int64_t>(v)) {
      if (*n != 0 || column.optional) out[column.name] = *n;
    } else if (const auto* d = std::get_if<double>(v)) {
      if (*d != 0 || column.optional) out[column.name] = *d;
    } else if (const auto* t = std::get_if<store::Timestamp>(v)) {
      out[column.name] = Rfc3339(*t);
    }
  }
  return out;
}

Result<store::Row> StoredFromJson(const store::TableDesc& table, const json& in) {
  if (!in.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into a record", in.type_name()));
  store::Row row;
  for (const auto& column : table.columns) {
    auto it = in.find(column.name);
    // An explicit JSON null counts the same as a missing key.
    bool absent = it == in.end() || it->is_null();
    store::Value value;
    switch (column.type) {
      case store::ColumnType::kText:
        if (absent) {
          if (!column.optional) value = std::string();
        } else if (it->is_string()) {
          value = it->get<std::string>();
        } else {
          return Fail(Errorf("json: cannot unmarshal {} into field \"{}\" of type string",
                             it->type_name(), column.name));
        }
        break;
      case store::ColumnType::kBool:
        if (absent) {
          if (!column.optional) value = false;
        } else if (it->is_boolean()) {
          value = it->get<bool>();
        } else {
          return Fail(Errorf("json: cannot unmarshal {} into field \"{}\" of type bool",
                             it->type_name(), column.name));
        }
        break;
      case store::ColumnType::kTime:
        if (!absent) {
          if (!it->is_string()) {
            return Fail(Errorf("json: cannot unmarshal {} into field \"{}\" of type time",
                               it->type_name(), column.name));
          }
          // The parser's own error is passed on as it is, without the column name.
          auto t = ReadTime(it->get<std::string>());
          if (!t) return Fail(t.error());
          value = *t;
        }
        break;
      case store::ColumnType::kInt:
        if (!absent && it->is_number_integer()) value = it->get<std::int64_t>();
        break;
      case store::ColumnType::kFloat:
        if (!absent && it->is_number()) value = it->get<double>();
        break;
    }
    // A field is added for an absent column too, so the row has one field per column, in table
    // order.
    row.push_back(store::Field{column.name, std::move(value)});
  }
  return row;
}

}  // namespace zolvex::records
