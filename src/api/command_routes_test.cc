// The caller's address as the command records show it: the IP without the port.

#include "api/command_routes.h"

#include <gtest/gtest.h>

namespace zolvex::api {
namespace {

TEST(PeerIpTest, DropsThePortOfEveryAddressForm) {
  struct Case {
    const char* remote;
    const char* ip;
  };
  for (const Case& c : {Case{"127.0.0.1:51234", "127.0.0.1"}, Case{"[::1]:8080", "::1"},
                        Case{"[fe80::1%eth0]:1", "fe80::1%eth0"}, Case{"::1", "::1"},
                        Case{"10.0.0.7", "10.0.0.7"}, Case{"", ""}}) {
    EXPECT_EQ(PeerIp(c.remote), c.ip) << c.remote;
  }
}

}  // namespace
}  // namespace zolvex::api
