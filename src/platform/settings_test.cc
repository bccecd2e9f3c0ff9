#include "platform/settings.h"

#include <gtest/gtest.h>

namespace zolvex::platform {
namespace {

using config::TextMap;

TEST(FilterForTest, ServiceEntryWithMetadataReplacesTheCommonOne) {
  config::APIConfig api;
  api.Metadata = {{"zone", "a"}};
  api.Services["core"].Metadata = {{"zone", "c"}};
  api.Services["flow"];  // an entry without metadata does not replace
  EXPECT_EQ(FilterFor(api, "core"), (TextMap{{"zone", "c"}}));
  EXPECT_EQ(FilterFor(api, "flow"), (TextMap{{"zone", "a"}}));
  EXPECT_EQ(FilterFor(api, "spm"), (TextMap{{"zone", "a"}}));
}

TEST(FillEmptyTest, OwnSettingsWinAndEmptyOnesAreFilled) {
  config::APIConfig own;
  own.AK = "own-ak";
  own.SK = "";
  own.Type = "";
  own.Timeout = 0;
  own.Limit = 20;
  config::APIConfig shared;
  shared.AK = "shared-ak";
  shared.SK = "shared-sk";
  shared.Type = "tenant";
  shared.Timeout = 30;
  shared.Limit = 50;
  shared.Metadata = {{"zone", "a"}};
  shared.Debug = true;

  const auto merged = FillEmpty(own, shared);
  EXPECT_EQ(merged.AK, "own-ak");
  EXPECT_EQ(merged.SK, "shared-sk");
  EXPECT_EQ(merged.Type, "tenant");
  EXPECT_EQ(merged.Timeout, 30);
  EXPECT_EQ(merged.Limit, 20);
  EXPECT_EQ(merged.Metadata, (TextMap{{"zone", "a"}}));
  EXPECT_TRUE(merged.Debug);
}

TEST(MaskedTextTest, NeverShowsTheSecretKey) {
  config::APIConfig api;
  api.AK = "visible-ak";
  api.SK = "very-secret";
  const auto text = MaskedText(api);
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("visible-ak"), std::string::npos) << text;
  EXPECT_NE(text.find("SK:******"), std::string::npos) << text;
}

TEST(CarriesTokenTest, TokenMethodsAndHealthWatchGoWithout) {
  EXPECT_FALSE(CarriesToken("/spm.UserService/GetToken"));
  EXPECT_FALSE(CarriesToken("/core.AppService/GetToken"));
  EXPECT_FALSE(CarriesToken("/grpc.health.v1.Health/Watch"));
  EXPECT_TRUE(CarriesToken("/core.TableDataService/Get"));
  EXPECT_TRUE(CarriesToken("/engine.EngineService/Run"));
}

TEST(ProjectHeaderTest, EmptyProjectIsSentAsDefault) {
  EXPECT_EQ(ProjectHeader(""), "default");
  EXPECT_EQ(ProjectHeader("p1"), "p1");
}

}  // namespace
}  // namespace zolvex::platform
