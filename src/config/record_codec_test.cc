#include "config/record_codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"

namespace zolvex::config {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DecodeConfigTest, MatchesKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  auto config = DecodeConfig(json::parse(R"({
    "app": {
      "SERVERNAME": "driver",
      "server": {"http": {"PORT": 8080}, "Grpc": {"limit": "8"},
                 "metadata": {"Zone": "a", "zone": "b"}},
      "db": {"dbtype": "sqlite3", "SQLITE3": {"path": "data/x.db"}},
      "api": {"etcdConfig": "/p", "ak": "key", "projectId": "p1",
              "services": {"core": {"metadata": {"v": "2"}}}},
      "FileServer": {"anything": [1, 2]},
      "MQ": "ignored"
    },
    "sErViCe": {"closedriverinstruct": "true"},
    "Unknown": 1
  })"));
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->App.ServerName, "driver");
  EXPECT_EQ(config->App.Server.HTTP.Port, 8080);
  EXPECT_EQ(config->App.Server.GRPC.Limit, 8);
  // Map keys are data: they keep their spelling.
  EXPECT_EQ(config->App.Server.Metadata, (TextMap{{"Zone", "a"}, {"zone", "b"}}));
  EXPECT_EQ(config->App.DB.DBType, "sqlite3");
  EXPECT_EQ(config->App.DB.Sqlite3.Path, "data/x.db");
  EXPECT_EQ(config->App.API.EtcdConfig, "/p");
  EXPECT_EQ(config->App.API.AK, "key");
  EXPECT_EQ(config->App.API.ProjectId, "p1");
  EXPECT_EQ(config->App.API.Services.at("core").Metadata, (TextMap{{"v", "2"}}));
  EXPECT_TRUE(config->Service.CloseDriverInstruct);
}

TEST(DecodeConfigTest, KeepsDefaultsWhereTheTreeSaysNothing) {
  auto config = DecodeConfig(json::parse(R"({"App": {"API": {"Type": "tenant", "Limit": null},
                                                     "DB": {"MySQL": {"Host": "db"}}}})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->App.API.Type, "tenant");
  EXPECT_EQ(config->App.API.Timeout, 120);
  EXPECT_EQ(config->App.API.Limit, 100);  // null says nothing
  EXPECT_EQ(config->App.API.EtcdConfig, "/zolvex/config/pro.json");
  EXPECT_EQ(config->App.DB.MySQL.Host, "db");
  EXPECT_EQ(config->App.DB.MySQL.Port, 3306);
  EXPECT_EQ(config->Service.Timeout, 0);  // the 60 default belongs to loading
}

TEST(DecodeConfigTest, ConvertsTextValuesAsEnvironmentAndXmlDeliverThem) {
  auto config = DecodeConfig(json::parse(R"({
    "App": {
      "Etcd": {"Endpoints": "127.0.0.1:2379, 127.0.0.1:22379", "DialTimeout": "5",
               "AutoSyncInterval": "1m30s"},
      "Redis": {"Addrs": "127.0.0.1:6379"},
      "CORS": {"Enable": "T", "AllowOrigins": ["*"], "MaxAge": 3600.0},
      "Endpoints": {"Host": "10.0.0.2", "Metadata": {"net": "inner"}},
      "Log": {"Level": " 5 "},
      "RunMode": 1
    },
    "Service": {"Timeout": "-5", "CloseLogWithService": "0"}
  })"));
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->App.Etcd.Endpoints,
            (std::vector<std::string>{"127.0.0.1:2379", "127.0.0.1:22379"}));
  EXPECT_EQ(config->App.Etcd.DialTimeout, 5);
  EXPECT_EQ(config->App.Etcd.AutoSyncInterval, 90s);
  EXPECT_EQ(config->App.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:6379"}));
  EXPECT_TRUE(config->App.CORS.Enable);
  EXPECT_EQ(config->App.CORS.MaxAge, 3600);
  // A single map where a list of records is expected (an XML element that occurs once).
  ASSERT_EQ(config->App.Endpoints.size(), 1u);
  EXPECT_EQ(config->App.Endpoints[0].Host, "10.0.0.2");
  EXPECT_EQ(config->App.Endpoints[0].Metadata.at("net"), "inner");
  EXPECT_EQ(config->App.Log.Level, 5);
  EXPECT_EQ(config->App.RunMode, "1");
  EXPECT_EQ(config->Service.Timeout, -5);
  EXPECT_FALSE(config->Service.CloseLogWithService);
}

TEST(DecodeConfigTest, AValueThatDoesNotFitNamesItsKeyPathAndValue) {
  struct Case {
    const char* tree;
    std::string want;
  };
  const Case cases[] = {
      {R"({"App": {"Server": {"HTTP": {"Port": "http"}}}})",
       R"(App.Server.HTTP.Port: cannot use "http" as an integer)"},
      {R"({"app": {"server": {"grpc": {"port": 99999999999}}}})",
       "App.Server.GRPC.Port: cannot use 99999999999 as an integer (out of range)"},
      {R"({"Service": {"CloseDriverInstruct": "yes"}})",
       R"(Service.CloseDriverInstruct: cannot use "yes" as a boolean (true, false, 1, 0, t or f))"},
      {R"({"App": {"Etcd": {"AutoSyncInterval": "30"}}})",
       R"(App.Etcd.AutoSyncInterval: cannot use "30" as a duration such as 10s, 5m, 1h30m or 500ms)"},
      {R"({"App": {"Endpoints": [{"Host": "a"}, {"Host": {"x": 1}}]}})",
       R"(App.Endpoints[1].Host: cannot use {"x":1} as text)"},
      {R"({"App": {"Server": {"Metadata": {"zone": ["a"]}}}})",
       R"(App.Server.Metadata.zone: cannot use ["a"] as text)"},
      {R"({"App": {"Log": "verbose"}})", R"(App.Log: cannot use "verbose" as a map)"},
      {R"({"App": {"API": {"timeout": "2m"}}})",
       R"(App.API.Timeout: cannot use "2m" as an integer)"},
      // A secret's value is never shown.
      {R"({"App": {"Redis": {"Password": ["hunter2"]}}})",
       "App.Redis.Password: cannot use (a secret value) as text"},
      {R"([1])", "(top level): cannot use [1] as a map"},
  };
  for (const auto& c : cases) {
    auto config = DecodeConfig(json::parse(c.tree));
    ASSERT_FALSE(config) << c.tree;
    EXPECT_EQ(config.error().Text(), c.want);
  }
}

Config RecordWithSecrets() {
  Config config;
  config.App.PrintConfig = true;
  config.App.ServerName = "driver<&>";
  config.App.Etcd.Password = "etcd-secret";
  config.App.Redis.Password = "redis-secret";
  config.App.DB.MySQL.Password = "mysql-secret";
  config.App.DB.Postgres.Password = "";  // unset secrets stay visibly unset
  config.App.JWTAuth.SigningKey = "jwt-secret";
  config.App.API.AK = "access";
  config.App.API.SK = "api-secret";
  config.App.Operation.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nop-secret";
  config.App.Etcd.AutoSyncInterval = std::chrono::minutes(1);
  return config;
}

TEST(PrintWithJSONTest, MasksEverySecretAndUsesTheApiJsonNames) {
  std::ostringstream out;
  PrintWithJSON(RecordWithSecrets(), out);
  const std::string text = out.str();
  for (const char* secret :
       {"etcd-secret", "redis-secret", "mysql-secret", "jwt-secret", "api-secret", "op-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  auto printed = json::parse(text);
  EXPECT_EQ(printed["App"]["Etcd"]["Password"], "******");
  EXPECT_EQ(printed["App"]["Redis"]["Password"], "******");
  EXPECT_EQ(printed["App"]["DB"]["MySQL"]["Password"], "******");
  EXPECT_EQ(printed["App"]["DB"]["Postgres"]["Password"], "");
  EXPECT_EQ(printed["App"]["JWTAuth"]["SigningKey"], "******");
  EXPECT_EQ(printed["App"]["Operation"]["PrivateKey"], "******");
  EXPECT_EQ(printed["App"]["Etcd"]["AutoSyncInterval"], "1m");
  const json& api = printed["App"]["API"];
  EXPECT_EQ(api["sk"], "******");
  EXPECT_EQ(api["ak"], "access");
  for (const char* key : {"etcdConfig", "metadata", "services", "type", "projectId", "ak", "sk",
                          "timeout", "limit", "debug"}) {
    EXPECT_TRUE(api.contains(key)) << key;
  }
  EXPECT_EQ(api.size(), 10u);
  // One space per level, fields in record order, HTML characters escaped, a final newline.
  EXPECT_TRUE(
      text.starts_with("{\n \"App\": {\n  \"ServerName\": \"driver\\u003c\\u0026\\u003e\",\n"))
      << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(PrintWithJSONTest, PrintsNothingUnlessAsked) {
  Config config = RecordWithSecrets();
  config.App.PrintConfig = false;
  std::ostringstream out;
  PrintWithJSON(config, out);
  EXPECT_EQ(out.str(), "");
}

TEST(PrintWithJSONTest, PrintedRecordDecodesBackToItself) {
  Config config;
  config.App.ServerName = "driver";
  config.App.Endpoints = {{.Metadata = {{"k", "v"}}, .Host = "h"}};
  config.App.CORS.AllowMethods = {"GET", "POST"};
  config.App.Etcd.AutoSyncInterval = std::chrono::milliseconds(1500);
  config.App.API.Services["core"].Metadata = {{"v", "2"}};
  config.Service.Timeout = 30;
  auto text = MaskedJSON(config);
  ASSERT_TRUE(text);
  auto back = DecodeConfig(json::parse(*text));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*MaskedJSON(*back), *text);
}

}  // namespace
}  // namespace zolvex::config
