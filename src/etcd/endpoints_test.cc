#include "etcd/endpoints.h"

#include <gtest/gtest.h>

namespace zolvex::etcd {
namespace {

TEST(NormalizeEndpointsTest, StripsSchemeAndSlashAndDropsEmptyEntries) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"127.0.0.1:2379"}, {"127.0.0.1:2379"}},
      {{"http://127.0.0.1:2379"}, {"127.0.0.1:2379"}},
      {{"http://etcd-0:2379/", "etcd-1:2379"}, {"etcd-0:2379", "etcd-1:2379"}},
      {{"", "http://", "a:1"}, {"a:1"}},  // gaps of a comma-separated setting
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = NormalizeEndpoints(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.out);
  }
}

TEST(NormalizeEndpointsTest, RefusesHttps) {
  auto got = NormalizeEndpoints({"a:1", "https://etcd:2379"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("https://etcd:2379"), std::string::npos) << got.error().Text();
}

TEST(SplitHostPortTest, AcceptsHostPortAndBracketedV6) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"127.0.0.1:2379", true, "127.0.0.1", "2379"},
      {"etcd.local:1", true, "etcd.local", "1"},
      {"[::1]:2379", true, "::1", "2379"},
      {"::1:2379", false, "", ""},   // a bare v6 literal is ambiguous
      {"etcd", false, "", ""},       // no port
      {"etcd:", false, "", ""},      // empty port
      {":2379", false, "", ""},      // empty host
      {"etcd:http", false, "", ""},  // port not a number
      {"[::1]2379", false, "", ""},  // no colon after the bracket
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

TEST(MakeChannelTargetTest, BuildsOneResolvedListForSeveralEndpoints) {
  struct Case {
    std::vector<std::string> in;
    std::string target;  // empty: fails
  };
  const Case cases[] = {
      // One endpoint is left to gRPC's own resolver.
      {{"etcd.local:2379"}, "dns:///etcd.local:2379"},
      // Several: one static list in the given order, duplicates dropped.
      {{"127.0.0.1:1", "127.0.0.2:2", "127.0.0.1:1"}, "ipv4:127.0.0.1:1,127.0.0.2:2"},
      {{"[::1]:1", "[::1]:2"}, "ipv6:[::1]:1,[::1]:2"},
      // IPv4-only next to IPv6-only: no single list can hold both.
      {{"127.0.0.1:1", "[::1]:2"}, ""},
      {{"127.0.0.1:1", "no-port"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = MakeChannelTarget(c.in);
    if (c.target.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in.size() << " endpoints";
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->target, c.target);
    EXPECT_TRUE(got->unresolved.empty());
  }
}

TEST(MakeChannelTargetTest, LeavesOutEndpointsThatDoNotResolve) {
  // ".invalid" never resolves (reserved name), without asking any server.
  auto got = MakeChannelTarget({"etcd.invalid:2379", "127.0.0.1:2379"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->target, "ipv4:127.0.0.1:2379");
  EXPECT_EQ(got->unresolved, std::vector<std::string>{"etcd.invalid:2379"});

  auto none = MakeChannelTarget({"a.invalid:1", "b.invalid:2"});
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace zolvex::etcd
