// The etcd source against the test etcd (ZOLVEX_TEST_ETCD).

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config.h"
#include "etcd/client.h"
#include "tests/test_env.h"

namespace zolvex::config {
namespace {

using testing::RequireEnv;
using testing::TempDir;

// Gives each test a client on the test etcd, a key prefix and a temporary directory. A test stores
// documents with Put, writes a file whose text comes from FileNaming and points at them, and calls
// Load on it. Tests of one process share the prefix, so each must leave it empty for the next.
class EtcdSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = RequireEnv("ZOLVEX_TEST_ETCD");
    ASSERT_FALSE(endpoint_.empty());
    etcd::Options options;
    options.endpoints = {endpoint_};
    options.dial_timeout = std::chrono::seconds(5);
    auto client = etcd::Client::Create(options);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
    // The process id keeps parallel runs apart. The closing slash stops the prefix of process 12
    // from also matching the keys of process 123.
    prefix_ = "/zolvex-test/config-" + std::to_string(::getpid()) + "/";
  }

  void TearDown() override {
    // TearDown also runs after an ASSERT in SetUp has failed, and the client may not exist then.
    if (client_)
      IgnoreError(client_->Delete(Ctx().WithTimeout(std::chrono::seconds(5)), prefix_, true));
  }

  void Put(const std::string& name, const std::string& value) {
    auto status = client_->Put(Ctx().WithTimeout(std::chrono::seconds(5)), prefix_ + name, value);
    ASSERT_TRUE(status) << status.error().Text();
  }

  // The text in extra continues the App map, so its keys need an indent of two spaces to land
  // under App.
  std::string FileNaming(const std::string& endpoint, const std::string& extra) {
    return "App:\n  EtcdConfig: " + prefix_ + "\n  Etcd: {Endpoints: [\"" + endpoint +
           "\"], DialTimeout: 2}\n" + extra;
  }

  std::string endpoint_;
  std::string prefix_;
  std::unique_ptr<etcd::Client> client_;
  TempDir dir_;
};

TEST_F(EtcdSourceTest, FileWinsOverEtcdAndEtcdFillsTheRest) {
  Put("driver.yaml", "App: {ServerName: from-etcd, Server: {HTTP: {Port: 1111, Host: etcd-host}}}");
  Put("extra.json", R"({"Service": {"CloseLogWithService": true}})");
  auto path = dir_.Write("config.yaml", FileNaming(endpoint_, "  Server: {HTTP: {Port: 2222}}\n"));
  auto config = Load(path.string());
  ASSERT_TRUE(config) << config.error().Text();
  // The port is in both sources and the file's 2222 beats 1111, while Host, from the same HTTP
  // map, still comes from etcd: the merge goes key by key and does not replace whole maps.
  EXPECT_EQ(config->App.Server.HTTP.Port, 2222);
  EXPECT_EQ(config->App.Server.HTTP.Host, "etcd-host");
  EXPECT_EQ(config->App.ServerName, "from-etcd");
  EXPECT_TRUE(config->Service.CloseLogWithService);
}

TEST_F(EtcdSourceTest, MalformedDocumentInEtcdFailsTheLoad) {
  Put("broken.json", "{\"App\": ");
  auto config = Load(dir_.Write("config.yaml", FileNaming(endpoint_, "")).string());
  ASSERT_FALSE(config);
  // The error carries the full etcd key, so the broken document can be found among several.
  EXPECT_TRUE(config.error().Text().starts_with("load etcd配置错误:" + prefix_ + "broken.json: "))
      << config.error().Text();
}

TEST_F(EtcdSourceTest, UnreachableEtcdFailsAfterTheDialTimeOut) {
  // Port 1 on loopback: nothing listens there.
  auto config = Load(dir_.Write("config.yaml", FileNaming("127.0.0.1:1", "")).string());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().Text().starts_with("读配置,etcd连接创建错误:"))
      << config.error().Text();
}

}  // namespace
}  // namespace zolvex::config
