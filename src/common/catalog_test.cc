/*
 * Checks tag canonicalisation, template filling and Accept-Language parsing as plain functions,
 * then a Catalog loaded from real files in a temporary directory. The fixture writes a zh and an
 * en-US bundle with different ids, so that lookups exercise both the direct hit and the fallback.
 * The last test covers the load failures and the case of no directory at all.
 */
#include "common/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/test_env.h"

namespace zolvex {
namespace {

TEST(LocaleTest, CanonicalisesWellFormedLanguageTags) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: not a tag
  };
  const std::vector<Case> cases = {
      {"zh", "zh"},
      {"EN-us", "en-US"},
      {"zh_hant_tw", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"de-DE-1996", "de-DE-1996"},
      {"en-x-private", "en-x-private"},
      {"messages", "messages"},  // 8 letters is a well-formed (unknown) language subtag
      {"", ""},
      {"e", ""},
      {"toolonglanguage", ""},
      {"en-US-GB", ""},
      {"zh-", ""},
      {"zh.CN", ""},
      {"en-x", ""},
      {"123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tag = CanonicalLanguageTag(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(tag.has_value());
    } else {
      ASSERT_TRUE(tag.has_value()) << tag.error().Text();
      EXPECT_EQ(*tag, c.canonical);
    }
  }
}

TEST(LocaleTest, FillsTemplateFieldsFromTheData) {
  // Whole is a float without a fraction, so it is printed as "2", while Ratio keeps its "1.5".
  nlohmann::json data = {{"Name", "泵1"}, {"Count", 3}, {"Ratio", 1.5}, {"Whole", 2.0}};
  struct Case {
    std::string text;
    std::string filled;
  };
  const std::vector<Case> cases = {
      {"设备{{.Name}}不存在", "设备泵1不存在"},
      {"{{ .Count }} of {{.Ratio}} and {{.Whole}}", "3 of 1.5 and 2"},
      {"missing [{{.Nope}}]", "missing []"},
      {"not a field {{Name}} stays", "not a field {{Name}} stays"},
      {"unclosed {{.Name", "unclosed {{.Name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FillTemplate(c.text, data), c.filled) << c.text;
  }
  // nullptr becomes a JSON null, which is not an object: the field is filled with nothing.
  EXPECT_EQ(FillTemplate("a {{.Name}}", nullptr), "a ");
}

TEST(LocaleTest, OrdersAcceptLanguageByQuality) {
  // en-US has no q and counts as 1.0, so it comes first; de and "*" are dropped.
  EXPECT_EQ(ParseAcceptLanguage("fr;q=0.5, en-US, de;q=0, *;q=0.1, zh;q=0.8"),
            (std::vector<std::string>{"en-US", "zh", "fr"}));
  EXPECT_TRUE(ParseAcceptLanguage("").empty());
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("zh.yaml", "\"400\": 请求发生错误\n\"130030011\": 驱动实例编号为空\n");
    // No default language is passed to Load below, so zh is the fallback language and this bundle
    // backs up the en-US one.
    dir_.Write("en-US.yaml",
               "\"400\": Bad request\n\"100\": \"Device {{.Name}} missing\"\n"
               "plural:\n  other: many\nnested:\n  inner: deep\n");
    // Malformed YAML on purpose: SetUp would fail if Load read hidden files.
    dir_.Write(".hidden.yaml", "not: [valid");
    dir_.Write("README.md", "ignored");
    auto catalog = Catalog::Load(dir_.Path());
    ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
    catalog_ = std::move(*catalog);
  }

  testing::TempDir dir_;
  std::unique_ptr<Catalog> catalog_;
};

TEST_F(CatalogTest, LocalisesWithFallbackToTheDefaultLanguage) {
  nlohmann::json data = {{"Name", "p1"}};
  EXPECT_EQ(catalog_->Localize("en-US", "400", data), "Bad request");
  EXPECT_EQ(catalog_->Localize("en-US", "100", data), "Device p1 missing");
  EXPECT_EQ(catalog_->Localize("en-US", "plural", data), "many");
  EXPECT_EQ(catalog_->Localize("en-US", "nested.inner", data), "deep");
  // Missing in English: the default language's text.
  EXPECT_EQ(catalog_->Localize("en-US", "130030011", data), "驱动实例编号为空");
  // Only en-US has "100". Since zh is itself the default, there is no further language to try and
  // the text is empty.
  EXPECT_EQ(catalog_->Localize("zh", "100", data), "");
}

TEST(CatalogLoadTest, RefusesBadDirectoriesAndFiles) {
  {
    testing::TempDir dir;
    // The space makes the stem an invalid tag, so Load fails on the name before reading the
    // content, and the error must tell which file it was.
    dir.Write("chinese simplified.yaml", "a: b\n");
    auto catalog = Catalog::Load(dir.Path());
    ASSERT_FALSE(catalog.has_value());
    EXPECT_NE(catalog.error().Text().find("chinese simplified.yaml"), std::string::npos);
  }
  {
    testing::TempDir dir;
    // Here the name is fine and the YAML parser throws; ReadBundle turns the exception into an
    // error result.
    dir.Write("zh.yaml", "a: [unclosed\n");
    EXPECT_FALSE(Catalog::Load(dir.Path()).has_value());
  }
  EXPECT_FALSE(Catalog::Load("/nonexistent/locale/dir").has_value());
  // Without a directory the service runs without localisation.
  auto absent = Catalog::LoadIfExists("/nonexistent/locale/dir");
  ASSERT_TRUE(absent.has_value());
  // A successful result holding a null pointer, so callers must check the pointer as well as the
  // result.
  EXPECT_EQ(*absent, nullptr);
}

}  // namespace
}  // namespace zolvex
