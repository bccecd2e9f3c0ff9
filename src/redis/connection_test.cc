// Client construction and the connection helpers, without a server.

#include "redis/connection.h"

#include <gtest/gtest.h>

#include "common/ctx_error.h"
#include "redis/client.h"

namespace zolvex::redis {
namespace {

using std::chrono::milliseconds;

TEST(ParseEndpointTest, ReadsHostAndPort) {
  struct Case {
    std::string addr;
    std::optional<Endpoint> want;
  } cases[] = {
      {"127.0.0.1:16379", Endpoint{"127.0.0.1", 16379}},
      {"localhost", Endpoint{"localhost", 6379}},  // default port
      {"[::1]:7000", Endpoint{"::1", 7000}},
      {"[::1]", Endpoint{"::1", 6379}},
      {"::1", Endpoint{"::1", 6379}},  // bare IPv6 address
      {"", std::nullopt},
      {":6379", std::nullopt},
      {"host:", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:12x", std::nullopt},
      {"[::1:7000", std::nullopt},
  };
  // An empty want marks an address that must be refused. The port cases sit on the edges of the
  // range: 0 and 65536 fail, the latter being one above the largest TCP port.
  for (const auto& c : cases) {
    auto got = ParseEndpoint(c.addr);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.addr;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.addr;
    }
  }
  // The brackets come back for an IPv6 host, since the port's colon could not be told from the
  // address's own without them.
  EXPECT_EQ((Endpoint{"::1", 7000}).Address(), "[::1]:7000");
}

TEST(CommandTimeoutTest, IsTheShorterOfIoTimeoutAndDeadline) {
  const milliseconds io(10'000);
  // A ctx without a deadline leaves the io time-out as it is.
  EXPECT_EQ(CommandTimeout(Ctx(), io).value(), io);
  auto shorter = CommandTimeout(Ctx().WithTimeout(std::chrono::seconds(2)), io).value();
  // Some of the two seconds has passed by the time the remainder is computed, so the test checks a
  // range and not an exact value.
  EXPECT_LE(shorter, milliseconds(2000));
  EXPECT_GT(shorter, milliseconds(0));

  auto [cancelled, cancel] = Ctx().WithCancel();
  cancel.Cancel();
  auto failed = CommandTimeout(cancelled, io);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrCanceled()));

  // A negative time-out puts the deadline in the past, which tests expiry without sleeping.
  auto expired = CommandTimeout(Ctx().WithTimeout(std::chrono::seconds(-1)), io);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrDeadlineExceeded()));
}

TEST(ScriptTest, IsNamedByTheSha1OfItsSource) {
  EXPECT_EQ(Script("return 1").Sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

TEST(CreateTest, RefusesASingleNodeWithoutAddress) {
  auto client = Client::Create(Options{});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "Redis单节点配置没有地址(Redis.Addrs为空)");
}

TEST(CreateTest, ReportsAFailedPing) {
  // Nothing listens on port 1 of the loopback: the connection is refused at once.
  for (std::string type : {"", "cluster"}) {
    // Both types must report the failed ping with the same prefix. The text after it is left
    // unchecked because the system's wording differs between platforms.
    auto client = Client::Create(Options{.type = type, .addrs = {"127.0.0.1:1"}});
    ASSERT_FALSE(client) << type;
    EXPECT_TRUE(client.error().Text().starts_with("Redis客户端Ping错误: redis 127.0.0.1:1: "))
        << client.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::redis
