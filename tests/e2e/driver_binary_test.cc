// The service binary as an operator meets it: start-up line, signals, clean exit, bad
// configuration.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using std::chrono::seconds;
using testing::Process;
using testing::RequireEnv;
using testing::TempDir;

std::string ConfigYaml(const std::string& etcd) {
  return "App:\n"
         "  ServerName: driver\n"
         "  RunMode: release\n"
         "  EtcdConfig: /zolvex-e2e/none/\n"
         "  Etcd:\n"
         "    Endpoints: [\"" +
         etcd +
         "\"]\n"
         "    DialTimeout: 3\n"
         "  Log:\n"
         "    Level: 4\n"
         "    Output: stderr\n"
         "Service:\n"
         "  Timeout: 0\n";
}

TEST(DriverBinaryTest, StartsAndStopsCleanlyOnTermination) {
  TempDir dir;
  auto conf = dir.Write("config.yaml", ConfigYaml(RequireEnv("ZOLVEX_TEST_ETCD")));
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    Process driver(DRIVER_BINARY, {"-c", conf.string()});
    ASSERT_TRUE(driver.WaitForOutput(
        "服务启动，运行模式：release，版本号：v4.2.0，进程号：" + std::to_string(driver.Pid()),
        seconds(20)))
        << driver.Output();
    // The hang-up signal is logged and the service keeps running.
    driver.Signal(SIGHUP);
    ASSERT_TRUE(driver.WaitForOutput("接收到信号[hangup]", seconds(10))) << driver.Output();
    driver.Signal(signal);
    auto status = driver.Wait(seconds(20));
    ASSERT_TRUE(status.has_value()) << driver.Output();
    EXPECT_EQ(*status, 0) << driver.Output();
    EXPECT_NE(driver.Output().find("服务退出"), std::string::npos) << driver.Output();
  }
}

TEST(DriverBinaryTest, BadStartUpEndsWithStatusOneAndNamesTheCause) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      // A missing file names the path.
      {"missing file", "", "", "absent.yaml"},
      // The yml extension is not taken for yaml.
      {"yml extension", "config.yml", ConfigYaml("127.0.0.1:1"), "yml"},
      // A document that does not parse.
      {"broken yaml", "broken.yaml", "App: [unclosed\n", "load本地配置错误"},
      // Without etcd endpoints the etcd client of the wiring cannot be made.
      {"no etcd", "noetcd.yaml", "App:\n  ServerName: driver\n",
       "创建etcd客户端错误:no available endpoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.file.empty() ? (dir.Path() / "absent.yaml").string()
                                      : dir.Write(c.file, c.content).string();
    Process driver(DRIVER_BINARY, {"-c", path});
    auto status = driver.Wait(seconds(30));
    ASSERT_TRUE(status.has_value()) << driver.Output();
    EXPECT_EQ(*status, 1) << driver.Output();
    EXPECT_NE(driver.Output().find(c.expected), std::string::npos) << driver.Output();
  }
}

TEST(DriverBinaryTest, VersionAndHelp) {
  Process version(DRIVER_BINARY, {"--version"});
  ASSERT_EQ(version.Wait(seconds(10)), 0);
  EXPECT_NE(version.Output().find("v4.2.0"), std::string::npos);
  Process help(DRIVER_BINARY, {"--help"});
  ASSERT_EQ(help.Wait(seconds(10)), 0);
  EXPECT_NE(help.Output().find("Zolvex平台驱动管理服务"), std::string::npos);
  EXPECT_NE(help.Output().find("配置文件(.json,.yaml,.toml)"), std::string::npos);
  EXPECT_NE(help.Output().find("./configs/config.yaml"), std::string::npos);
}

}  // namespace
}  // namespace zolvex
