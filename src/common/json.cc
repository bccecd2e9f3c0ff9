/*
 * Turns JSON values into compact text and text back into values, reporting input it refuses as an
 * error Result. Encoding goes from EncodeJson through Encode to the recursive Append, which hands
 * strings to AppendString and floating-point numbers to AppendDouble; templates serve both the
 * sorted and the ordered JSON type. Parsing leaves the work to nlohmann's parser and steers it
 * with a callback that limits depth and converts numbers on request. AppendJsonString and
 * EscapeHtmlInJson cover callers that build JSON text themselves.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace zolvex {

namespace {

// Deeper values are refused by the parser and the encoder: both would otherwise recurse as deep as
// the input goes, and input comes from outside.
constexpr int kMaxDepth = 1000;

constexpr char kHexDigits[] = "0123456789abcdef";

template <class Out>
void AppendUnicodeEscape(Out& out, unsigned code) {
  out.append(std::string_view("\\u"));
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(code >> shift) & 0xf]);
}

// Length of the well-formed UTF-8 sequence at text[pos] (1 to 4), or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  // Bounds for the second byte only; some leads narrow them. After 0xe0 a second byte of 0x80
  // would spell a character that fits in fewer bytes, so it must be at least 0xa0.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    // Continuation bytes 0x80 to 0xbf cannot lead, 0xc0 and 0xc1 could only start overlong forms,
    // and leads above 0xf4 exceed the Unicode range.
    return 0;
  }
  // Must come before the reads below, which would otherwise pass the end of a text cut off inside
  // a character.
  if (pos + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// std::string or fmt::memory_buffer.
template <class Out>
void AppendString(Out& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append(std::string_view("\\\""));
          break;
        case '\\':
          out.append(std::string_view("\\\\"));
          break;
        case '\n':
          out.append(std::string_view("\\n"));
          break;
        case '\r':
          out.append(std::string_view("\\r"));
          break;
        case '\t':
          out.append(std::string_view("\\t"));
          break;
        case '<':
        case '>':
        case '&':
          // Escaped so that the characters do not act as markup inside HTML; a JSON reader gets
          // the same character back.
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++pos;
      continue;
    }
    std::size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      AppendUnicodeEscape(out, 0xfffd);
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  out.push_back('"');
}

bool AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // ECMAScript's rule: exponent form below 1e-6 and from 1e21 on, shortest digits either way.
  double magnitude = std::fabs(value);
  // Zero is excluded explicitly because it is below 1e-6 and would otherwise come out as 0e+00.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t n = text.size();
  // Only a negative exponent with a leading zero needs this: positive ones start at 21, and 1e-10
  // has no zero to drop.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    // "1e-07" is written "1e-7".
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
  return true;
}

// A failure leaves `out` partly written; Encode drops that string, so its callers see only
// complete texts. Depth counts the containers around the value: a number inside 1000 nested arrays
// has depth 1000 and is still written.
template <class Json>
Status Append(std::string& out, const Json& value, int depth) {
  if (depth > kMaxDepth) return Fail(Error("json: value nested too deeply"));
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      double number = value.template get<double>();
      if (!AppendDouble(out, number)) {
        return Fail(Errorf("json: unsupported value: {}", number));
      }
      break;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, value.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto status = Append(out, element, depth + 1); !status) return status;
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann::json iterates its keys in sorted order and ordered_json in insertion order, and
      // the output follows.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (auto status = Append(out, it.value(), depth + 1); !status) return status;
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return Fail(Error("json: unsupported value: binary or discarded"));
  }
  return {};
}

template <class Json>
Result<std::string> Encode(const Json& value) {
  std::string out;
  if (auto status = Append(out, value, 0); !status) return Fail(std::move(status.error()));
  return out;
}

// Thrown out of the parse callback to stop the parser. It is not a json::exception, so ParseJson
// can tell it from a syntax error.
struct TooDeep {};

template <class Json>
void ToDoubles(Json& value) {
  if (value.is_number_integer()) {
    value = static_cast<double>(value.template get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    value = static_cast<double>(value.template get<std::uint64_t>());
  } else if (value.is_structured()) {
    for (auto& item : value) ToDoubles(item);
  }
}

}  // namespace

void NumbersToDoubles(nlohmann::json& value) { ToDoubles(value); }
void NumbersToDoubles(nlohmann::ordered_json& value) { ToDoubles(value); }

Result<std::string> EncodeJson(const nlohmann::json& value) { return Encode(value); }

Result<std::string> EncodeJson(const nlohmann::ordered_json& value) { return Encode(value); }

Result<nlohmann::json> ParseJson(std::string_view text, JsonNumbers numbers) {
  using nlohmann::json;
  auto callback = [numbers](int depth, json::parse_event_t event, json& parsed) {
    // The callback's depth is 0 for the outermost container, so 1000 levels pass and the 1001st is
    // refused.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    if (event == json::parse_event_t::value && numbers == JsonNumbers::kDoubles &&
        parsed.is_number()) {
      ToDoubles(parsed);
    }
    // Returning false would drop the value from the result.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return Fail(Error("json: value nested too deeply"));
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id says nothing to a
    // reader of the message.
    std::string_view what = e.what();
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return Fail(Errorf("json: {}", what));
  }
}

// Expects finished JSON, where these three characters can occur only inside strings, so each can
// be replaced without tracking quotes. The result grows by five bytes per replacement.
std::string EscapeHtmlInJson(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) { AppendString(out, text); }

void AppendJsonString(fmt::memory_buffer& out, std::string_view text) { AppendString(out, text); }

}  // namespace zolvex
