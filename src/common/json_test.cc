/*
 * Pins the exact text EncodeJson writes and what ParseJson accepts. The encoding tests compare
 * whole strings, so a change in key order, escaping or number form shows up as a difference. The
 * parsing tests check the types of values and the form of error messages, and two of them send
 * ParseJson's result back through the encoder.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zolvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A failed encoding is reported here and yields an empty string, so the caller's comparison fails
// too instead of reading a missing value.
std::string Encoded(const json& value) {
  auto text = EncodeJson(value);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

struct EncodeCase {
  const char* name;
  json value;
  const char* expected;
};

TEST(EncodeJsonTest, WritesCompactJson) {
  const std::vector<EncodeCase> cases = {
      {"null", nullptr, "null"},
      {"booleans", json::array({true, false}), "[true,false]"},
      {"integers",
       json::array({0, -7, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max()}),
       "[0,-7,-9223372036854775808,18446744073709551615]"},
      // Generic objects are written with their keys sorted, at every level.
      {"sorted keys", json::parse(R"({"b":1,"a":{"z":[],"y":{}},"C":2})"),
       R"({"C":2,"a":{"y":{},"z":[]},"b":1})"},
      // HTML-significant characters, in keys and values.
      {"html escapes", json{{"<k>", "a<b>&c"}}, R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c"})"},
      // An escape-looking text is a backslash and letters, escaped as such.
      {"literal backslash u", "\\u003c", R"("\\u003c")"},
      {"quotes and controls", "\"q\"\n\r\t\b\f\x01\x1f\x7f",
       "\"\\\"q\\\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {"utf-8 kept", "设备 ☃ 😀", "\"设备 ☃ 😀\""},
      // Invalid UTF-8 (a lone continuation, a cut sequence, an overlong form, a surrogate).
      {"invalid utf-8",
       "a\x80z\xe8\xae"
       "b\xc0\xaf\xed\xa0\x80",
       "\"a\\ufffdz\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encoded(c.value), c.expected);
  }
}

// Covers both switches to exponent form: 1e20 is still written out in 21 digits while 1e21 is not,
// and 0.000001 stays plain while 0.0000001 becomes 1e-7. Negative zero keeps its sign.
TEST(EncodeJsonTest, WritesDoublesAsEcmaScriptDoes) {
  const std::vector<std::pair<double, const char*>> cases = {
      {5.0, "5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5, "1.5"},
      {3.25, "3.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012.0, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(Encoded(json(number)), expected) << number;
  }
}

// Two of the infinities sit inside an array and nested objects, so the error must surface from
// inner values too.
TEST(EncodeJsonTest, RefusesValuesJsonCannotHold) {
  const std::vector<json> cases = {
      json(std::nan("")),
      json::array({1, std::numeric_limits<double>::infinity()}),
      json{{"deep", {{"x", -std::numeric_limits<double>::infinity()}}}},
      json::binary({1, 2}),
  };
  for (const auto& value : cases) {
    auto text = EncodeJson(value);
    EXPECT_FALSE(text) << *text;
  }
}

TEST(EncodeJsonTest, OrderedRecordFormsKeepTheirOrder) {
  ordered_json record;
  record["id"] = "5f5e10000102030405060708";
  record["name"] = "a&b";
  record["tables"] = nullptr;
  record["device"] = ordered_json{{"z", 1}, {"a", 2}};
  auto text = EncodeJson(record);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"id":"5f5e10000102030405060708","name":"a\u0026b","tables":null,)"
                   R"("device":{"z":1,"a":2}})");
}

TEST(ParseJsonTest, ReadsValuesAndReportsErrors) {
  auto value = ParseJson(R"({"a":[1,2.5,"x\u003c"],"b":null})");
  ASSERT_TRUE(value) << value.error().Text();
  EXPECT_EQ((*value)["a"][0], 1);
  // Equality alone would also hold for the double 1.0, so the type is checked separately.
  EXPECT_TRUE((*value)["a"][0].is_number_integer());
  EXPECT_EQ((*value)["a"][2], "x<");

  for (const char* bad : {"", "{", "{\"a\":1}x", "[1,]", "tru", "\"\xff\"", "{'a':1}"}) {
    auto parsed = ParseJson(bad);
    ASSERT_FALSE(parsed) << bad;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(parsed.error().Text().rfind("json: ", 0), 0u) << parsed.error().Text();
    EXPECT_EQ(parsed.error().Text().find("[json.exception"), std::string::npos);
  }
}

// The input holds the largest uint64 and a negative integer, so both integer kinds must be
// converted, while the text "7" stays a string.
TEST(ParseJsonTest, DoublesModeReadsEveryNumberAsDouble) {
  auto value = ParseJson(R"({"n":5,"big":18446744073709551615,"neg":-3,"f":1.5,"s":["7"]})",
                         JsonNumbers::kDoubles);
  ASSERT_TRUE(value) << value.error().Text();
  for (const char* key : {"n", "big", "neg", "f"}) {
    EXPECT_TRUE((*value)[key].is_number_float()) << key;
  }
  EXPECT_EQ((*value)["n"].get<double>(), 5.0);
  EXPECT_EQ((*value)["neg"].get<double>(), -3.0);
  EXPECT_EQ((*value)["s"][0], "7");
  // Written back, an integral double looks like the integer it came from.
  EXPECT_EQ(Encoded((*value)["n"]), "5");
}

// These depths do not fix the exact limit: 1000 must pass both ways and 100000 must not parse.
TEST(ParseJsonTest, RefusesNestingDeeperThanTheEncoderTakes) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto shallow = ParseJson(nested(1000));
  ASSERT_TRUE(shallow) << shallow.error().Text();
  EXPECT_TRUE(EncodeJson(*shallow));
  auto deep = ParseJson(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "json: value nested too deeply");
}

}  // namespace
}  // namespace zolvex
