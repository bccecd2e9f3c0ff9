#include "driver/convert_value.h"

#include <algorithm>
#include <boost/multiprecision/cpp_dec_float.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

namespace zolvex::driver {
namespace {

using Decimal = boost::multiprecision::cpp_dec_float_50;

// The decimal a 64-bit float stands for, read from its shortest text (12.345, not the binary
// expansion 12.3449999999999997513...).
Decimal FromDouble(double value) { return Decimal(nlohmann::json(value).dump()); }

std::optional<double> ParseDouble(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Decimal> ParseDecimal(const std::string& text) {
  if (!ParseDouble(text)) return std::nullopt;  // the same syntax as a float, read exactly
  try {
    return Decimal(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A number of any JSON kind, integers through a 64-bit float.
std::optional<Decimal> NumberOf(const nlohmann::json& value) {
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
    return FromDouble(value.get<double>());
  }
  return std::nullopt;
}

// One bound of "tagValue": a number as it is, a text that reads as a 64-bit float; else unset.
std::optional<Decimal> Bound(const nlohmann::json& tag_value, const char* key) {
  if (!tag_value.is_object()) return std::nullopt;
  auto it = tag_value.find(key);
  if (it == tag_value.end()) return std::nullopt;
  if (it->is_string()) {
    auto parsed = ParseDouble(it->get<std::string>());
    if (!parsed) return std::nullopt;
    return FromDouble(*parsed);
  }
  return NumberOf(*it);
}

// Rounds to `places` decimal places (negative: tens, hundreds, ...), halves away from zero.
Decimal RoundTo(const Decimal& value, long places) {
  Decimal scale = boost::multiprecision::pow(Decimal(10), places);
  return boost::multiprecision::round(value * scale) / scale;
}

double NearestDouble(const Decimal& value) {
  return std::strtod(value.str(40, std::ios_base::scientific).c_str(), nullptr);
}

}  // namespace

Result<nlohmann::json> ConvertValue(const nlohmann::json& form, const nlohmann::json& value) {
  if (value.is_null()) return Fail(FailWithCode(kCodeValueAbsent, "原始值为空"));
  if (!form.is_object()) {
    return Fail(
        WrapWithCode(Errorf("json: cannot unmarshal {} into a form entry", form.type_name()),
                     kCodeFormUnreadable));
  }
  auto number = NumberOf(value);
  if (!number) return Fail(FailWithCode(kCodeNotANumber, "值非数字"));
  Decimal v = *number;

  const nlohmann::json tag_value = form.value("tagValue", nlohmann::json());
  auto min_value = Bound(tag_value, "minValue");
  auto max_value = Bound(tag_value, "maxValue");
  auto min_raw = Bound(tag_value, "minRaw");
  auto max_raw = Bound(tag_value, "maxRaw");
  if (min_value && v < *min_value) v = *min_value;
  if (max_value && v > *max_value) v = *max_value;
  if (min_value && max_value && min_raw && max_raw && *min_value != *max_value) {
    Decimal share = RoundTo((v - *min_value) / (*max_value - *min_value), 16);
    v = share * (*max_raw - *min_raw) + *min_raw;
  }

  if (auto fixed = form.find("fixed"); fixed != form.end()) {
    std::optional<long> places;
    if (fixed->is_string()) {
      const std::string text = fixed->get<std::string>();
      long parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return Fail(WrapWithCode(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", text),
                                 kCodeFixedNotInteger));
      }
      places = parsed;
    } else if (fixed->is_number_float()) {
      places = static_cast<long>(fixed->get<double>());  // truncated
    } else if (fixed->is_number_integer() || fixed->is_number_unsigned()) {
      places = fixed->get<long>();
    }
    // Beyond 400 places either way rounding is a no-op or gives 0 for any value a device takes.
    if (places) v = RoundTo(v, std::clamp(*places, -400L, 400L));
  }

  if (auto mod = form.find("mod"); mod != form.end()) {
    if (mod->is_string()) {
      if (auto factor = ParseDecimal(mod->get<std::string>())) v *= *factor;
    } else if (auto factor = NumberOf(*mod)) {
      v *= *factor;
    }
  }
  // The nearest 64-bit float: a decimal such as 12.35 has no exact one, and sending the
  // unconverted value instead would give the device the wrong number.
  return nlohmann::json(NearestDouble(v));
}

}  // namespace zolvex::driver
