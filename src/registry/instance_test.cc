/*
 * Checks the registry format and the pure functions around it, without an etcd server. Most tests
 * are tables: each row names its case, gives the input and the expected result, and a loop runs
 * them all, printing the row's name on failure. The format tests cover encoding, lenient parsing,
 * refused values and key texts; the remaining two cover the expansion of a primary into further
 * instances and the metadata filter.
 */
#include "registry/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zolvex::registry {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using Map = std::map<std::string, std::string>;

// The text is compared byte for byte, so a change in key order or spacing fails here. The first
// row lists "zone" before "env", yet "env" is written first because std::map iterates in key
// order.
TEST(InstanceFormatTest, EncodesTheValuePeersRead) {
  struct Case {
    const char* what;
    ServiceInstance instance;
    std::string want;
  };
  const Case cases[] = {
      {"keys in the fixed order, metadata sorted by key",
       {"i1",
        "driver",
        "v4.2.0",
        {{"zone", "a"}, {"env", "prod"}},
        {"http://10.0.0.1:8080", "grpc://10.0.0.1:9090"}},
       R"({"id":"i1","name":"driver","version":"v4.2.0","metadata":{"env":"prod","zone":"a"},)"
       R"("endpoints":["http://10.0.0.1:8080","grpc://10.0.0.1:9090"]})"},
      // Peers expect an object and a list even when there is nothing in them.
      {"empty metadata and endpoints",
       {"i2", "core", "", {}, {}},
       R"({"id":"i2","name":"core","version":"","metadata":{},"endpoints":[]})"},
  };
  for (const auto& c : cases) {
    auto value = EncodeInstance(c.instance);
    ASSERT_TRUE(value) << c.what;
    EXPECT_EQ(*value, c.want) << c.what;
    // Parsing the encoder's own output must give back an equal instance, which ties the two
    // directions together.
    auto back = ParseInstance(*value);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.instance) << c.what;
  }
}

TEST(InstanceFormatTest, ReadsWhatOtherServicesWrite) {
  struct Case {
    const char* what;
    std::string value;
    ServiceInstance want;
    std::string grpc_address;
  };
  const Case cases[] = {
      {"missing fields are empty", R"({"id":"x"})", {"x", "", "", {}, {}}, ""},
      {"a metadata value that is not a text keeps its JSON text",
       R"({"id":"x","metadata":{"weight":10,"on":true,"zone":"a"}})",
       {"x", "", "", {{"on", "true"}, {"weight", "10"}, {"zone", "a"}}, {}},
       ""},
      {"an endpoint that is not a text is skipped; the first grpc one is the address",
       R"({"id":"x","endpoints":[1,"http://h:1","grpc://h:2","grpc://h:3"]})",
       {"x", "", "", {}, {"http://h:1", "grpc://h:2", "grpc://h:3"}},
       "h:2"},
      {"an IPv6 address keeps its brackets",
       R"({"endpoints":["grpc://[fd00::5]:9090"]})",
       {"", "", "", {}, {"grpc://[fd00::5]:9090"}},
       "[fd00::5]:9090"},
      {"a bare scheme gives no address",
       R"({"endpoints":["grpc://"]})",
       {"", "", "", {}, {"grpc://"}},
       ""},
      {"unknown keys and fields of the wrong type are ignored",
       R"({"id":7,"name":"n","kind":"x","metadata":[1],"endpoints":"grpc://h:1"})",
       {"", "n", "", {}, {}},
       ""},
  };
  for (const auto& c : cases) {
    auto instance = ParseInstance(c.value);
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(instance) << c.what << ": " << instance.error().Text();
    EXPECT_EQ(*instance, c.want) << c.what;
    EXPECT_EQ(GrpcAddress(*instance), c.grpc_address) << c.what;
  }
}

// "[]" and "\"text\"" are valid JSON and reach the object check, while "not json" and the cut-off
// object are refused as malformed.
TEST(InstanceFormatTest, RefusesValuesThatAreNotAnObject) {
  for (const char* value : {"", "not json", "[]", "\"text\"", "{\"id\":"}) {
    EXPECT_FALSE(ParseInstance(value)) << value;
  }
}

// Only the name and id enter the key, so the other fields are left at their defaults. The second
// root shows that the prefix comes from the argument and not from kRoot.
TEST(InstanceFormatTest, KeysAndEndpointTexts) {
  EXPECT_EQ(InstanceKey(kRoot, {.id = "i1", .name = "driver"}), "/microservices/driver/i1");
  EXPECT_EQ(InstanceKey("/test-root", {.id = "i1", .name = "core"}), "/test-root/core/i1");
  EXPECT_EQ(ServicePrefix(kRoot, "core"), "/microservices/core/");
  EXPECT_EQ(EndpointUrl("http", "10.0.0.1", 8080), "http://10.0.0.1:8080");
  EXPECT_EQ(EndpointUrl("grpc", "fd00::5", 9090), "grpc://[fd00::5]:9090");
}

TEST(ExpandInstancesTest, ExtraEndpointsUseThePrimarysLastPorts) {
  struct Case {
    const char* what;
    std::vector<std::string> primary;
    std::string host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The usual pair of servers.
      {"http and grpc",
       {"http://10.0.0.1:8080", "grpc://10.0.0.1:9090"},
       "192.168.1.7",
       {"http://192.168.1.7:8080", "grpc://192.168.1.7:9090"}},
      // An https server gives the port of the "http" endpoint.
      {"https", {"https://a:8443"}, "b", {"http://b:8443"}},
      // When a scheme occurs twice the last endpoint counts.
      {"last wins", {"http://a:1", "grpc://a:2", "http://a:3"}, "b", {"http://b:3", "grpc://b:2"}},
      // A bracketed IPv6 primary still yields its port; an IPv6 extra host gets brackets.
      {"ipv6", {"grpc://[::1]:7000"}, "fd00::5", {"grpc://[fd00::5]:7000"}},
      // No server endpoint: the extra instance has no endpoints at all.
      {"no ports", {"tcp://a:1", "http://noport"}, "b", {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to every failure in this pass, so the checks below need not stream it.
    SCOPED_TRACE(c.what);
    const ServiceInstance primary{"p", "svc", "1.0", {{"k", "v"}}, c.primary};
    const auto instances = ExpandInstances(primary, {{{{"zone", "b"}}, c.host}, {{}, ""}});
    // Fatal on a wrong size, because the checks below index both elements.
    ASSERT_THAT(instances, SizeIs(2));  // the item with an empty host is skipped
    EXPECT_EQ(instances[0], primary);
    EXPECT_EQ(instances[1].endpoints, c.want);
    EXPECT_EQ(instances[1].name, "svc");
    EXPECT_EQ(instances[1].version, "1.0");
    // The primary's own {"k", "v"} must not be carried over to the extra instance.
    EXPECT_EQ(instances[1].metadata, (Map{{"zone", "b"}}));
    // The id is newly generated, so only its difference can be checked; with equal ids both
    // instances would share one etcd key and the later put would replace the earlier.
    EXPECT_NE(instances[1].id, primary.id);
  }
}

// The last two rows fix the direction of the comparison: with filter zone=a, an instance that also
// has rack=1 is refused, but with filter zone=a and rack=1, an instance with only zone=a is
// allowed. Looping over the filter's keys instead would swap these two results.
TEST(InstanceAllowedTest, UsesInstancesWhoseMetadataTheFilterHolds) {
  struct Case {
    const char* name;
    Map filter;
    Map metadata;
    bool allowed;
  };
  const Case cases[] = {
      {"no filter: any instance", {}, {{"zone", "b"}}, true},
      {"no filter: one without metadata too", {}, {}, true},
      {"same key and value", {{"zone", "a"}}, {{"zone", "a"}}, true},
      {"same key, other value", {{"zone", "a"}}, {{"zone", "b"}}, false},
      {"instance without metadata", {{"zone", "a"}}, {}, false},
      // The instance's keys must all be in the filter, not the other way round.
      {"instance key the filter lacks", {{"zone", "a"}}, {{"zone", "a"}, {"rack", "1"}}, false},
      {"filter key the instance lacks", {{"zone", "a"}, {"rack", "1"}}, {{"zone", "a"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstanceAllowed(c.filter, c.metadata), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::registry
