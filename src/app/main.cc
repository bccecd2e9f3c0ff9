// The service binary "driver": parses the command line and hands start-up to the host's Run.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "app/init.h"
#include "app/version.h"
#include "host/run.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked set and the signals reach
  // the host's wait only.
  zolvex::host::BlockSignals();

  CLI::App cli{"Zolvex平台驱动管理服务", "driver"};
  cli.set_version_flag("-v,--version", std::string(zolvex::app::kVersion));
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件或目录(.json,.yaml,.xml)")->capture_default_str();
  CLI11_PARSE(cli, argc, argv);

  const zolvex::Ctx ctx = zolvex::Ctx().With("tag", "__main__");
  zolvex::Error err = zolvex::host::Run(ctx, [&] {
    return zolvex::app::Init(ctx, {zolvex::app::SetConfigFile(conf),
                                   zolvex::app::SetVersion(std::string(zolvex::app::kVersion))});
  });
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  zolvex::log::Error(ctx, "{}", err.Text());
  zolvex::log::Shutdown();
  // A start-up that failed is a failure: the status says so, whatever stopped it.
  return 1;
}
