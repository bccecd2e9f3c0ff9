#pragma once

// The reflection tables of the configuration record: per struct, a list of its fields
// {key, printed JSON name, secret?, decode, encode}, shared by the decoder and by the printer.
//
//   template <> struct Schema<RootConfig> {
//     static constexpr Field<RootConfig> kFields[] = {F<&RootConfig::UserName>("UserName")};
//   };
//
// A field's key is matched against the settings tree without regard to case; a value that does not
// fit fails with an error naming the key path and the value ("App.Server.HTTP.Port: cannot use
// \"abc\" as an integer"); the values of secret fields are never shown, neither in such errors nor
// when printed.
//
// Internal to the config module: include it from .cc files only (it pulls in nlohmann/json.hpp).

#include <algorithm>
#include <cctype>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/convert.h"
#include "config/tree.h"

namespace zolvex::config::reflect {

using nlohmann::json;
using nlohmann::ordered_json;

// Where a value sits in the record ("App.Endpoints[0].Host") and whether it is a secret.
struct Path {
  std::string text;
  bool secret = false;

  Path Child(std::string_view name, bool secret_field) const {
    return {text.empty() ? std::string(name) : text + "." + std::string(name),
            secret || secret_field};
  }
  Path Index(std::size_t i) const { return {text + "[" + std::to_string(i) + "]", secret}; }
};

inline Error Misfit(const Path& path, const json& value, std::string_view expected) {
  std::string shown = path.secret ? std::string("(a secret value)")
                                  : value.dump(-1, ' ', false, json::error_handler_t::replace);
  return Error(fmt::format("{}: cannot use {} as {}", path.text.empty() ? "(top level)" : path.text,
                           shown, expected));
}

template <class S>
struct Field {
  std::string_view name;
  std::string_view json_name;
  bool secret = false;
  Status (*decode)(const json& value, S& record, const Path& path) = nullptr;
  ordered_json (*encode)(const S& record) = nullptr;
  void (*unknown)(const json& value, const Path& path, std::vector<UnknownKey>& out) = nullptr;

  // The field's values are masked when printed and hidden in errors.
  constexpr Field Secret() const {
    Field copy = *this;
    copy.secret = true;
    return copy;
  }
  // The field is printed under `json` instead of its key (and that name is matched too).
  constexpr Field Json(std::string_view json) const {
    Field copy = *this;
    copy.json_name = json;
    return copy;
  }
};

// Specialised once per struct of the record, with `static constexpr Field<S> kFields[]`.
template <class S>
struct Schema;

template <class S>
concept Reflected = requires {
  Schema<S>::kFields;
};

// ---- Decoding --------------------------------------------------------------------------------
// A null value leaves the target as it is (its default).

inline Status DecodeValue(const json& value, std::string& out, const Path& path);
inline Status DecodeValue(const json& value, int& out, const Path& path);
inline Status DecodeValue(const json& value, bool& out, const Path& path);
inline Status DecodeValue(const json& value, std::chrono::nanoseconds& out, const Path& path);
template <class T>
Status DecodeValue(const json& value, std::vector<T>& out, const Path& path);
template <class T>
Status DecodeValue(const json& value, std::map<std::string, T>& out, const Path& path);
template <Reflected S>
Status DecodeValue(const json& value, S& out, const Path& path);

template <class T, class Convert>
Status DecodeScalar(const json& value, T& out, const Path& path, Convert convert) {
  if (value.is_null()) return {};
  auto converted = convert(value);
  if (!converted) return Fail(Misfit(path, value, converted.error().Text()));
  out = std::move(*converted);
  return {};
}

inline Status DecodeValue(const json& value, std::string& out, const Path& path) {
  return DecodeScalar(value, out, path, ToText);
}

inline Status DecodeValue(const json& value, int& out, const Path& path) {
  if (value.is_null()) return {};
  auto number = ToInteger(value);
  if (!number) return Fail(Misfit(path, value, number.error().Text()));
  if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) {
    return Fail(Misfit(path, value, "an integer (out of range)"));
  }
  out = static_cast<int>(*number);
  return {};
}

inline Status DecodeValue(const json& value, bool& out, const Path& path) {
  return DecodeScalar(value, out, path, ToBool);
}

inline Status DecodeValue(const json& value, std::chrono::nanoseconds& out, const Path& path) {
  return DecodeScalar(value, out, path, ToDuration);
}

// A list takes an array, comma-separated text, or a single other value as a list of one (how an
// XML element that occurs once arrives).
template <class T>
Status DecodeValue(const json& value, std::vector<T>& out, const Path& path) {
  if (value.is_null()) return {};
  json items = json::array();
  if (value.is_array()) {
    items = value;
  } else if (value.is_string()) {
    for (auto& item : SplitList(value.get_ref<const std::string&>())) items.push_back(item);
  } else {
    items.push_back(value);
  }
  std::vector<T> decoded(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto status = DecodeValue(items[i], decoded[i], path.Index(i)); !status) return status;
  }
  out = std::move(decoded);
  return {};
}

// A map's keys are data and keep their spelling.
template <class T>
Status DecodeValue(const json& value, std::map<std::string, T>& out, const Path& path) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(Misfit(path, value, "a map"));
  std::map<std::string, T> decoded;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_null()) continue;
    auto status = DecodeValue(it.value(), decoded[it.key()], path.Child(it.key(), false));
    if (!status) return status;
  }
  out = std::move(decoded);
  return {};
}

template <Reflected S>
Status DecodeValue(const json& value, S& out, const Path& path) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(Misfit(path, value, "a map"));
  for (const Field<S>& field : Schema<S>::kFields) {
    const json* item = FindKey(value, field.name);
    if (item == nullptr && field.json_name != field.name) item = FindKey(value, field.json_name);
    if (item == nullptr) continue;
    if (auto status = field.decode(*item, out, path.Child(field.name, field.secret)); !status) {
      return status;
    }
  }
  return {};
}

// ---- Encoding --------------------------------------------------------------------------------

inline ordered_json EncodeValue(const std::string& value) { return value; }
inline ordered_json EncodeValue(int value) { return value; }
inline ordered_json EncodeValue(bool value) { return value; }
inline ordered_json EncodeValue(std::chrono::nanoseconds value) { return FormatDuration(value); }
template <class T>
ordered_json EncodeValue(const std::vector<T>& value);
template <class T>
ordered_json EncodeValue(const std::map<std::string, T>& value);
template <Reflected S>
ordered_json EncodeValue(const S& value);

template <class T>
ordered_json EncodeValue(const std::vector<T>& value) {
  ordered_json out = ordered_json::array();
  for (const auto& item : value) out.push_back(EncodeValue(item));
  return out;
}

template <class T>
ordered_json EncodeValue(const std::map<std::string, T>& value) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, item] : value) out[key] = EncodeValue(item);
  return out;
}

template <Reflected S>
ordered_json EncodeValue(const S& value) {
  ordered_json out = ordered_json::object();
  for (const Field<S>& field : Schema<S>::kFields) {
    ordered_json item = field.encode(value);
    // An empty secret is shown as empty: that it is unset is worth seeing, and reveals nothing.
    if (field.secret && !(item.is_string() && item.get_ref<const std::string&>().empty())) {
      item = std::string(kSecretMask);
    }
    out[std::string(field.json_name)] = std::move(item);
  }
  return out;
}

// ---- Unknown keys ----------------------------------------------------------------------------
// Keys of the tree that no field reads (UnknownKey).

// Edit distance without regard to ASCII case.
inline std::size_t Distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

template <class T>
void CollectUnknown(const json&, const Path&, std::vector<UnknownKey>&) {}  // a scalar

template <Reflected S>
void CollectUnknown(const json& value, const Path& path, std::vector<UnknownKey>& out) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field<S>* match = nullptr;
    const Field<S>* nearest = nullptr;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (const Field<S>& field : Schema<S>::kFields) {
      if (EqualsIgnoreCase(it.key(), field.name) || EqualsIgnoreCase(it.key(), field.json_name)) {
        match = &field;
        break;
      }
      if (std::size_t d = Distance(it.key(), field.name); d < best) {
        best = d;
        nearest = &field;
      }
    }
    if (match != nullptr) {
      match->unknown(it.value(), path.Child(match->name, false), out);
    } else {
      out.push_back({path.Child(it.key(), false).text,
                     nearest == nullptr ? std::string() : path.Child(nearest->name, false).text});
    }
  }
}

// Lists hold items of the element's kind (a single item stands for a list of one); a map's keys
// are data, its values are checked.
template <class T>
struct UnknownOf {
  static void Collect(const json& value, const Path& path, std::vector<UnknownKey>& out) {
    CollectUnknown<T>(value, path, out);
  }
};
template <class T>
struct UnknownOf<std::vector<T>> {
  static void Collect(const json& value, const Path& path, std::vector<UnknownKey>& out) {
    if (!value.is_array()) {
      UnknownOf<T>::Collect(value, path, out);
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      UnknownOf<T>::Collect(value[i], path.Index(i), out);
    }
  }
};
template <class T>
struct UnknownOf<std::map<std::string, T>> {
  static void Collect(const json& value, const Path& path, std::vector<UnknownKey>& out) {
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
      UnknownOf<T>::Collect(it.value(), path.Child(it.key(), false), out);
    }
  }
};

// ---- Field construction ----------------------------------------------------------------------

template <auto Member>
struct MemberOf;
template <class S, class T, T S::*Member>
struct MemberOf<Member> {
  using Struct = S;
  using Type = T;
};

// The field bound to `Member`, read from and printed under `name`.
template <auto Member>
constexpr Field<typename MemberOf<Member>::Struct> F(std::string_view name) {
  using S = typename MemberOf<Member>::Struct;
  return Field<S>{
      .name = name,
      .json_name = name,
      .secret = false,
      .decode = [](const json& value, S& record, const Path& path) -> Status {
        return DecodeValue(value, record.*Member, path);
      },
      .encode = [](const S& record) -> ordered_json { return EncodeValue(record.*Member); },
      .unknown =
          [](const json& value, const Path& path, std::vector<UnknownKey>& out) {
            UnknownOf<typename MemberOf<Member>::Type>::Collect(value, path, out);
          },
  };
}

}  // namespace zolvex::config::reflect
