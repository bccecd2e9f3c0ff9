/*
 * Checks the two public functions of the format decoder through tables of small documents. The
 * accepting table compares whole trees, the refusing one looks for a part of the error text. A
 * last test builds a YAML document whose aliases grow far beyond the node budget and expects an
 * error instead of a huge tree.
 */
#include "config/formats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zolvex::config {
namespace {

using nlohmann::json;

TEST(FormatOfTest, TakesTheExtensionOfTheLastSegment) {
  EXPECT_EQ(FormatOf("configs/config.yaml"), "yaml");
  EXPECT_EQ(FormatOf("/zolvex/config/driver.json"), "json");
  EXPECT_EQ(FormatOf("/zolvex/a.b/driver"), "");  // a dot in a parent segment is no extension
  EXPECT_EQ(FormatOf("config.tar.xml"), "xml");
}

// The expected trees are parsed from JSON literals, so a value's type counts as well as its text:
// the number 8080 from JSON and the string "8080" from YAML or XML are not equal.
TEST(ParseDocumentTest, DecodesEachFormatIntoAMap) {
  struct Case {
    const char* name;
    std::string format;
    std::string data;
    json want;
  };
  const Case cases[] = {
      {"json keeps its types", "json", R"({"App": {"Port": 8080, "On": true, "L": ["a"]}})",
       json::parse(R"({"App": {"Port": 8080, "On": true, "L": ["a"]}})")},
      {"yaml scalars are text, quoted or not", "yaml",
       "App:\n  Port: 8080\n  Password: \"0123\"\n  Code: 0123\n  On: true\n  L: [a, b]\n",
       json::parse(
           R"({"App": {"Port": "8080", "Password": "0123", "Code": "0123", "On": "true",
               "L": ["a", "b"]}})")},
      {"yaml null forms", "yaml", "A:\nB: ~\nC: null\nD: \"null\"\n",
       json::parse(R"({"A": null, "B": null, "C": null, "D": "null"})")},
      {"empty yaml is an empty map", "yaml", "", json::object()},
      {"xml: root children are the keys, repeats a list, text trimmed", "xml",
       "<config>\n  <App>\n    <Port> 8080 </Port>\n    <Addrs>a:1</Addrs>\n"
       "    <Addrs>b:2</Addrs>\n    <Addrs>c:3</Addrs>\n    <Empty/>\n"
       "    <Raw><![CDATA[ <kept> ]]></Raw>\n  </App>\n</config>",
       json::parse(R"({"App": {"Port": "8080", "Addrs": ["a:1", "b:2", "c:3"], "Empty": "",
                   "Raw": " <kept> "}})")},
      {"xml repeated maps", "xml", "<c><E><Host>h1</Host></E><E><Host>h2</Host></E></c>",
       json::parse(R"({"E": [{"Host": "h1"}, {"Host": "h2"}]})")},
      {"xml attributes are ignored", "xml", "<c a=\"1\"><K x=\"y\">v</K></c>",
       json::parse(R"({"K": "v"})")},
      {"empty xml root", "xml", "<config/>", json::object()},
  };
  for (const auto& c : cases) {
    auto got = ParseDocument(c.format, c.data);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name << "\n got " << got->dump();
  }
}

// These fail at three places: the format name, the parser itself, or the check in ParseDocument
// that the finished tree is a map.
TEST(ParseDocumentTest, RefusesWhatCannotBeAMap) {
  struct Case {
    const char* name;
    std::string format;
    std::string data;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {"yml is not taken for yaml", "yml", "App: {}", "unknown configuration format \"yml\""},
      {"no extension", "", "{}", "unknown configuration format \"\""},
      {"broken json", "json", "{\"App\": ", "parse error"},
      {"empty json", "json", "", "parse error"},
      {"broken yaml", "yaml", "App: [a, b\n", "end of sequence"},
      {"broken xml", "xml", "<config><App></config>", "at offset"},
      {"json list at the top", "json", "[1, 2]", "not a map"},
      {"yaml text at the top", "yaml", "just text", "not a map"},
      {"xml text at the top", "xml", "<c>text</c>", "not a map"},
      {"yaml map key that is a list", "yaml", "? [a]\n: b\n", "map key must be a scalar"},
  };
  for (const auto& c : cases) {
    auto got = ParseDocument(c.format, c.data);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos)
        << c.name << ": " << got.error().Text();
  }
}

// The deepest path here has 11 steps below the root, so the depth limit of 64 never applies and
// the node budget has to stop the walk. The root and a0 to a4 cost 123,456 nodes together; a5
// alone would need 1,111,111, so the million runs out inside it.
TEST(ParseDocumentTest, RefusesYamlAliasBombsInsteadOfExpandingThem) {
  // Nine levels of ten aliases each would expand to 10^9 values.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // For i = 1 this appends a line that starts "a1: &a1 [*a0, *a0" and holds ten aliases, so each
  // level is about ten times as large as the one before.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += (j ? ", " : "") + prev;
    doc += "]\n";
  }
  auto got = ParseDocument("yaml", doc);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("too many values"), std::string::npos) << got.error().Text();
}

}  // namespace
}  // namespace zolvex::config
