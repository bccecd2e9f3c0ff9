/*
 * Checks the two parsers of the cluster client on hand-made input, without a server. Redirection
 * errors are compared with the expected flag, slot and endpoint, and CLUSTER SLOTS replies are
 * built from Reply values and checked through the resulting table. Malformed input must be
 * refused, not partly accepted.
 */
#include "redis/cluster_internal.h"

#include <gtest/gtest.h>

#include "redis/routing.h"

namespace zolvex::redis {
namespace {

TEST(ParseRedirectTest, ReadsMovedAndAsk) {
  // Its port differs from the 6390 in the ":6390" case, which shows that only the host is borrowed
  // from the answering node.
  const Endpoint from{.host = "10.0.0.1", .port = 7000};
  struct Case {
    std::string error;
    std::optional<Redirect> want;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", Redirect{false, 3999, {"127.0.0.1", 6381}}},
      {"ASK 3999 127.0.0.1:6381", Redirect{true, 3999, {"127.0.0.1", 6381}}},
      // An empty host is the node that answered.
      {"MOVED 0 :6390", Redirect{false, 0, {"10.0.0.1", 6390}}},
      {"MOVED 16383 [::1]:7002", Redirect{false, 16383, {"::1", 7002}}},
      {"ERR unknown command", std::nullopt},
      {"MOVED 16384 127.0.0.1:1", std::nullopt},  // no such slot
      {"MOVED x 127.0.0.1:1", std::nullopt},
      {"MOVED 12", std::nullopt},
      {"MOVEDX 1 127.0.0.1:1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRedirect(c.error, from);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.error;
    // Both sides are empty here, so there is nothing left to compare.
    if (!got) continue;
    EXPECT_EQ(got->ask, c.want->ask) << c.error;
    EXPECT_EQ(got->slot, c.want->slot) << c.error;
    EXPECT_EQ(got->endpoint, c.want->endpoint) << c.error;
  }
}

// Builds one range as the server sends it: start, inclusive stop, master, then a replica. The
// replica's address must not turn up among the nodes of the parsed table.
Reply Range(int start, int end, std::string host, int port) {
  return Reply::Array({Reply::Integer(start), Reply::Integer(end),
                       Reply::Array({Reply::String(std::move(host)), Reply::Integer(port),
                                     Reply::String("node-id")}),
                       // A replica, which is not routed to.
                       Reply::Array({Reply::String("127.0.0.9"), Reply::Integer(9999)})});
}

TEST(ParseClusterSlotsTest, MapsEverySlotToItsMaster) {
  const Endpoint from{.host = "127.0.0.5", .port = 7000};
  // Three ranges but two masters: the first and third name port 7001 and must share index 0. They
  // are out of slot order, so the parser may not depend on sorted ranges.
  auto table =
      ParseClusterSlots(Reply::Array({Range(0, 99, "127.0.0.1", 7001), Range(200, 16383, "", 7002),
                                      Range(100, 150, "127.0.0.1", 7001)}),
                        from);
  ASSERT_TRUE(table) << table.error().Text();
  ASSERT_EQ(table->nodes.size(), 2u);
  EXPECT_EQ(table->nodes[0], (Endpoint{"127.0.0.1", 7001}));
  EXPECT_EQ(table->nodes[1], (Endpoint{"127.0.0.5", 7002}));  // empty host: the answering node
  EXPECT_EQ(table->slots[0], 0);
  EXPECT_EQ(table->slots[150], 0);
  EXPECT_EQ(table->slots[151], -1);  // served by nobody
  EXPECT_EQ(table->slots[199], -1);
  EXPECT_EQ(table->slots[200], 1);
  EXPECT_EQ(table->slots[kSlotCount - 1], 1);
}

TEST(ParseClusterSlotsTest, RefusesMalformedReplies) {
  const Endpoint from{.host = "127.0.0.1", .port = 7000};
  // In order: not an array, no ranges, a range without a master, start after stop, a stop one past
  // the last slot 16383, and a master whose host is an integer.
  Reply cases[] = {
      Reply::StatusText("OK"),
      Reply::Array({}),  // no slots at all
      Reply::Array({Reply::Array({Reply::Integer(0), Reply::Integer(10)})}),
      Reply::Array({Range(10, 5, "127.0.0.1", 1)}),
      Reply::Array({Range(0, 16384, "127.0.0.1", 1)}),
      Reply::Array({Reply::Array({Reply::Integer(0), Reply::Integer(1),
                                  Reply::Array({Reply::Integer(1), Reply::Integer(2)})})}),
  };
  for (const auto& reply : cases) EXPECT_FALSE(ParseClusterSlots(reply, from));
}

}  // namespace
}  // namespace zolvex::redis
