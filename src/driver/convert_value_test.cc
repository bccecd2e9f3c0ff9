/*
 * Checks ConvertValue on one form and one value at a time: first the converted number, then the
 * code and status of each refusal. The expected numbers depend on the order of the steps, which is
 * clamp, map, round, multiply, and on the arithmetic staying decimal until the final 64-bit float.
 */
#include "driver/convert_value.h"

#include <gtest/gtest.h>

namespace zolvex::driver {
namespace {

using nlohmann::json;

TEST(ConvertValueTest, ConvertsByTheForm) {
  // 50 is half of 0..100, so it maps to 0.5 * 4095 = 2047.5 before rounding. 150 is cut to 100
  // first and gives 4095; mapped without the clamp it would give 6142.5.
  const json scaled = json::parse(
      R"({"type":"number","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},
          "fixed":0})");
  struct Case {
    const char* name;
    json form;
    json value;
    double expected;
  };
  // In the case that takes the steps in order, 1 out of 0..3 is a share of 0.3333333333333333;
  // three places make it 0.333 and the factor 10 gives 3.33. Multiplying before rounding would
  // give 3.333.
  const std::vector<Case> cases = {
      {"mapped onto the raw range and rounded: 2047.5 -> 2048", scaled, 50, 2048},
      {"clamped to the engineering range first", scaled, 150, 4095},
      {"below the range", scaled, -3, 0},
      // 12.35 has no exact 64-bit float: the nearest one is sent, not the unconverted 12.345.
      {"rounded to two places", json::parse(R"({"type":"number","fixed":2})"), 12.345, 12.35},
      {"halves away from zero", json::parse(R"({"fixed":0})"), -2.5, -3},
      {"negative places round to tens", json::parse(R"({"fixed":-1})"), 1235, 1240},
      {"a float count is truncated", json::parse(R"({"fixed":1.9})"), 2.25, 2.3},
      {"a text count", json::parse(R"({"fixed":"1"})"), 2.25, 2.3},
      {"text bounds that read as numbers",
       json::parse(R"({"tagValue":{"minValue":"0","maxValue":"10","minRaw":"0","maxRaw":"100"}})"),
       5, 50},
      {"a bound that is no number is unset: no mapping",
       json::parse(R"({"tagValue":{"minValue":0,"maxValue":10,"minRaw":"x","maxRaw":100}})"), 5, 5},
      {"equal bounds clamp but do not map",
       json::parse(R"({"tagValue":{"minValue":3,"maxValue":3,"minRaw":0,"maxRaw":100}})"), 5, 3},
      {"a numeric factor", json::parse(R"({"mod":0.1})"), 1351, 135.1},
      {"a text factor, read exactly", json::parse(R"({"mod":"2.5"})"), 4, 10},
      {"a text factor that is no number is ignored", json::parse(R"({"mod":"zz"})"), 4, 4},
      {"scaled, rounded and multiplied in order",
       json::parse(R"({"tagValue":{"minValue":0,"maxValue":3,"minRaw":0,"maxRaw":1},
                       "fixed":3,"mod":10})"),
       1, 3.33},
      {"an unsigned integer through a 64-bit float", json::object(),
       json(std::uint64_t{18446744073709551615u}), 18446744073709551616.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = ConvertValue(c.form, c.value);
    ASSERT_TRUE(converted) << converted.error().Text();
    // Whole results are floats too: an integer 5 comes back as 5.0, so the JSON kind does not
    // depend on the value.
    ASSERT_TRUE(converted->is_number_float()) << converted->dump();
    // Exact equality is right here: the result is the float nearest to the decimal, which is also
    // what the literal denotes.
    EXPECT_EQ(converted->get<double>(), c.expected) << converted->dump();
  }
}

TEST(ConvertValueTest, RefusesWhatItCannotConvert) {
  struct Case {
    const char* name;
    json form;
    json value;
    int code;
  };
  // The checks run in the order null, form, number, "fixed", so the last case needs a real number,
  // 5, to get as far as its "fixed" text.
  const std::vector<Case> cases = {
      {"an absent value", json::object(), nullptr, kCodeValueAbsent},
      {"a form entry that is no object", "number", 5, kCodeFormUnreadable},
      {"a text value", json::object(), "12", kCodeNotANumber},
      {"a boolean value", json::object(), true, kCodeNotANumber},
      {"a fixed text that is no integer", json::parse(R"({"fixed":"two"})"), 5,
       kCodeFixedNotInteger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = ConvertValue(c.form, c.value);
    ASSERT_FALSE(converted) << converted->dump();
    EXPECT_EQ(converted.error().Code(), c.code);
    EXPECT_EQ(converted.error().StatusCode(), 400);
  }
}

}  // namespace
}  // namespace zolvex::driver
