/*
 * Checks which language a request gets from the query, the locale header and Accept-Language,
 * against a catalogue of "zh" and "en-US".
 */
#include "http/locale.h"

#include <gtest/gtest.h>

namespace zolvex::http {
namespace {

TEST(LocaleTest, ChoosesTheRequestLanguage) {
  auto catalog = Catalog::FromBundles({{"zh", {}}, {"en-US", {}}});
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  struct Case {
    std::string target;
    HeaderList headers;
    std::string language;
  };
  // Rows with nothing usable expect "zh", the first bundle. "en" and "en-GB" expect "en-US", so a
  // tag can match by its base language and the answer is the catalogue's own tag.
  const std::vector<Case> cases = {
      {"/", {}, "zh"},
      {"/?lang=en-US", {{"x-request-locale", "zh"}}, "en-US"},
      // Query first, then the locale header, then Accept-Language.
      {"/", {{"x-request-locale", "en"}, {"Accept-Language", "zh"}}, "en-US"},
      {"/", {{"Accept-Language", "fr, en-GB;q=0.9"}}, "en-US"},
      {"/", {{"Accept-Language", "fr, de"}}, "zh"},
      {"/?lang=klingon-x", {}, "zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request request("GET", c.target, c.headers, "");
    EXPECT_EQ(RequestLanguage(**catalog, request), c.language);
  }
}

}  // namespace
}  // namespace zolvex::http
