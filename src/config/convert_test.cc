/*
 * Checks the conversions with tables of inputs and wanted results, where an empty optional means
 * that the input must be refused. Each loop prints the failing input or names it through the
 * compared values, so a broken row can be found without a debugger. The rows fix the accepted
 * spellings and the edges of the ranges, and the duration tests also check that written text
 * parses back to the same value.
 */
#include "config/convert.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace zolvex::config {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ToIntegerTest, AcceptsNumbersAndDecimalTextOnly) {
  struct Case {
    json value;
    std::optional<std::int64_t> want;  // nullopt: refused
  };
  const Case cases[] = {
      {8080, 8080},
      {-5, -5},
      {8080.0, 8080},  // integral double, as some JSON writers produce
      {"8080", 8080},  // env, YAML and XML values are text
      {" 42\n", 42},   // XML text with surrounding space
      {"+7", 7},
      {"-12", -12},
      {"", 0},  // an empty variable is the zero value
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // out of range
      {1.5, std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
      {"++1", std::nullopt},
      {true, std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToInteger(c.value);
    if (c.want) {
      // ASSERT rather than EXPECT: it leaves the test before the next line reads a value that a
      // failed conversion does not hold.
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      // The streamed message is evaluated only when the expectation fails, which is when got does
      // hold a value to print.
      EXPECT_FALSE(got) << c.value << " gave " << *got;
    }
  }
}

// Case and outer spaces do not matter, but the set of words is closed: "yes" and "on", which some
// YAML readers take as true, are refused, and so are the number 2 and the cut-off "tru".
TEST(ToBoolTest, AcceptsTheTruthTexts) {
  struct Case {
    json value;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {true, true},
      {false, false},
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"t", true},
      {"T", true},
      {"1", true},
      {"false", false},
      {"F", false},
      {"0", false},
      {"", false},
      {" true ", true},
      {1, true},
      {0, false},
      {"yes", std::nullopt},
      {"on", std::nullopt},
      {2, std::nullopt},
      {"tru", std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToBool(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      EXPECT_FALSE(got) << c.value;
    }
  }
}

// Unlike the other conversions, text keeps its outer spaces, since they may be part of the value.
TEST(ToTextTest, WritesScalarsAsTextAndRefusesStructures) {
  struct Case {
    json value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {" keep spaces ", " keep spaces "},  // text is taken exactly
      {8080, "8080"},
      {-3, "-3"},
      {1.5, "1.5"},
      {true, "true"},
      {json::array({"a"}), std::nullopt},
      {json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToText(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << c.value;
    }
  }
}

// Zero is the one value that needs no unit, as a number or as text. "3000000h" is 1.08e19 ns,
// above the 64-bit limit of about 9.22e18, so it must fail rather than wrap around.
TEST(ToDurationTest, ReadsUnitsAndRefusesBareNumbers) {
  struct Case {
    json value;
    std::optional<nanoseconds> want;
  };
  const Case cases[] = {
      {"10s", 10s},
      {"5m", 5min},
      {"1h", 1h},
      {"1h30m", 90min},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"250us", 250us},
      {"250\u00b5s", 250us},
      {"7ns", 7ns},
      {"1m0.5s", 60500ms},
      {"-2s", -2s},
      {"0", 0ns},
      {0, 0ns},
      {"", 0ns},
      {" 3s ", 3s},
      {"30", std::nullopt},  // bare number: its unit would be a guess
      {30, std::nullopt},
      {"10x", std::nullopt},
      {"s", std::nullopt},
      {"1h30", std::nullopt},      // the last number lacks its unit
      {"3000000h", std::nullopt},  // beyond the range of the duration
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ToDuration(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      // Compares plain nanosecond counts, so that a failure prints two integers.
      EXPECT_EQ(got->count(), c.want->count()) << c.value;
    } else {
      EXPECT_FALSE(got) << c.value << " gave " << got->count();
    }
  }
}

// The rows cover zero, a negative value, units skipped in the middle (1h1ns) and a fraction of a
// second, which comes out as whole milliseconds.
TEST(FormatDurationTest, WritesTextThatReadsBack) {
  struct Case {
    nanoseconds value;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {500ms, "500ms"}, {90min, "1h30m"},    {61s, "1m1s"},
      {60500ms, "1m500ms"}, {-2s, "-2s"},     {1h + 1ns, "1h1ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.value), c.want);
    // Parses the wanted text, not the produced one, so the reading direction is checked even when
    // the writing one fails.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->count(), c.value.count()) << c.want;
  }
}

TEST(SplitListTest, TrimsItemsAndDropsEmptyOnes) {
  // Covers a space on either side of an item, two commas in a row and a comma at the end, which
  // leaves an empty last item to drop.
  EXPECT_EQ(SplitList("a:1, b:2 ,,c:3,"), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(SplitList("single"), (std::vector<std::string>{"single"}));
  EXPECT_TRUE(SplitList("").empty());
  // Items made up of spaces alone are empty after trimming, so the list ends up empty too.
  EXPECT_TRUE(SplitList(" , ").empty());
}

}  // namespace
}  // namespace zolvex::config
