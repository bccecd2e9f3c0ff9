// The stand-in's admin endpoint over HTTP on a loopback port (no etcd: not registered).

#include <gtest/gtest.h>

#include <chrono>

#include "auth/jwt.h"
#include "http/testing/client.h"
#include "platform-sim/sim.h"

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;

// Each test gets a Sim of its own, so faults added and calls recorded in one test do not reach the
// next.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.fixture = json::object();
    options.signing_key = "admin-test-key";
    auto sim = Sim::Start(std::move(options));
    // A fatal failure here keeps the test body from running, so the tests may use sim_ without a
    // check.
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
  }

  http::testing::ClientResponse Send(std::string method, std::string target,
                                     std::string body = {}) {
    http::testing::ClientRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    auto response = http::testing::Fetch(sim_->AdminPort(), request);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed fetch the caller gets a default response.
    EXPECT_TRUE(response) << response.error().Text();
    return response ? *response : http::testing::ClientResponse{};
  }

  std::unique_ptr<Sim> sim_;
};

TEST_F(AdminTest, HandsOutTenantTokensSignedWithTheConfiguredKey) {
  auto response = Send("GET", "/admin/token?user=u1&project=p1");
  ASSERT_EQ(response.status, 200) << response.body;
  const auto token = json::parse(response.body);
  // Whole seconds since the Unix epoch, the form ParseToken takes the current time in.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto claims = auth::ParseToken(token["accessToken"].get<std::string>(),
                                 auth::SigningMethod::kHS512, "admin-test-key", now);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->subject, "u1");
  EXPECT_EQ(claims->project_id, "p1");
  EXPECT_EQ(claims->custom.token_type, "spm");
  EXPECT_EQ(token["expiresAt"], claims->expires_at);
  // The same token must be refused under another key; otherwise the successful parse above would
  // not show that the configured key signed it.
  EXPECT_FALSE(auth::ParseToken(token["accessToken"].get<std::string>(),
                                auth::SigningMethod::kHS512, "other-key", now));

  EXPECT_EQ(Send("GET", "/admin/token").status, 400);
}

TEST_F(AdminTest, FaultsAreCheckedBeforeTheyAreAdded) {
  struct Case {
    const char* body;
    int status;
  };
  // The two accepted faults stay in place while the bad ones are posted, until the DELETE below
  // clears them.
  const Case cases[] = {
      {R"({"method": "/core.UserService/Get", "fail": true, "info": "i", "detail": "d"})", 200},
      {R"({"method": "*", "delayMs": 100, "times": 1})", 200},
      {R"({"fail": true})", 400},                      // no method
      {R"({"method": "*", "grpcCode": 99})", 400},     // not a gRPC status code
      {R"({"method": "*", "delayMs": "slow"})", 400},  // wrong type
      {"not json", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Send("POST", "/admin/faults", c.body).status, c.status) << c.body;
  EXPECT_EQ(Send("DELETE", "/admin/faults").status, 200);
  // The list is empty although several admin requests came before: they are not recorded as calls.
  EXPECT_EQ(json::parse(Send("GET", "/admin/calls").body), (json{{"calls", json::array()}}));
  EXPECT_EQ(json::parse(Send("GET", "/admin/health").body)["status"], "ok");
}

}  // namespace
}  // namespace zolvex::platform_sim
