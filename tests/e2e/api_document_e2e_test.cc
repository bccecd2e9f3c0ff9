// The API document as the viewer uses it: every operation the binary serves is described with
// examples, and each example, sent as "Try it out" sends it, gets its documented answer from the
// binary on `make run`'s set-up (platform-sim with configs/platform-fixture.json, the fixture's
// driver instance served by a driver-sim).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "http/testing/client.h"
#include "platform/operation_signature.h"
#include "tests/e2e/demo.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Process;
using testing::TempDir;

// One operation of the document and the request its examples make.
struct Operation {
  std::string name;  // "POST /driver/driver/command"
  int order = -1;    // x-order; -1 without details
  int status = 200;  // x-status
  http::testing::ClientRequest request;
  json responses;
};

std::vector<Operation> Operations(const json& doc, const std::string& token) {
  std::vector<Operation> out;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, operation] : methods.items()) {
      Operation op;
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      op.name = upper + " " + path;
      op.order = operation.value("x-order", -1);
      op.status = operation.value("x-status", 200);
      op.responses = operation["responses"];
      op.request.method = upper;
      op.request.headers = {{"Authorization", "Bearer " + token}};
      std::string target = path;
      std::string query;
      for (const json& param : operation.value("parameters", json::array())) {
        const std::string in = param.value("in", "");
        const std::string name = param.value("name", "");
        if (in == "body") {
          if (param["schema"].contains("example")) {
            op.request.body = param["schema"]["example"].dump();
            op.request.headers.push_back({"Content-Type", "application/json"});
          }
          continue;
        }
        if (!param.contains("x-example")) continue;
        const std::string value = param["x-example"].get<std::string>();
        if (in == "path") {
          target.replace(target.find("{" + name + "}"), name.size() + 2,
                         platform::PercentEncodeQueryValue(value));
        } else if (in == "query") {
          query +=
              (query.empty() ? "?" : "&") + name + "=" + platform::PercentEncodeQueryValue(value);
        } else if (in == "header") {
          op.request.headers.push_back({name, value});
        }
      }
      op.request.target = target + query;
      out.push_back(std::move(op));
    }
  }
  return out;
}

// What an example promises about an answer: its JSON type, and the keys of an object (of the
// first item of a list) that the answer has too.
void ExpectLike(const json& example, const json& answer, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(answer.type_name(), std::string(example.type_name())) << answer.dump().substr(0, 400);
  const json* want = &example;
  const json* got = &answer;
  if (example.is_array()) {
    if (example.empty() || answer.empty()) return;
    want = &example[0];
    got = &answer[0];
  }
  if (!want->is_object()) return;
  for (const auto& [key, unused] : want->items()) {
    EXPECT_TRUE(got->contains(key)) << "the answer lacks \"" << key << "\": " << got->dump();
  }
}

class ApiDocumentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo_.Ok()) << demo_.Outputs();
    // `make run`'s driver process for the fixture's instance.
    sim_driver_ = std::make_unique<Process>(
        DRIVER_SIM_BINARY,
        std::vector<std::string>{"--target", demo_.GrpcTarget(), "--driver-id", "modbus",
                                 "--driver-name", "Modbus", "--service-id", testing::kDemoInstance,
                                 "--heartbeat", "1"});
    ASSERT_TRUE(sim_driver_->WaitForOutput(" start request=", seconds(30)))
        << sim_driver_->Output() << demo_.Outputs();
  }

  void TearDown() override {
    if (!sim_driver_) return;
    sim_driver_->Signal(SIGTERM);
    EXPECT_TRUE(sim_driver_->Wait(seconds(30)).has_value()) << sim_driver_->Output();
  }

  TempDir dir_;
  testing::Demo demo_{dir_, "driver-e2e-api-doc"};
  std::unique_ptr<Process> sim_driver_;
};

TEST_F(ApiDocumentE2E, EveryOperationIsDescribedAndItsExampleGetsTheDocumentedAnswer) {
  auto served = demo_.Send({.target = "/driver/swagger/doc.json"});
  ASSERT_EQ(served.status, 200) << served.body.substr(0, 400);
  const json doc = json::parse(served.body);

  // Every model is filled in.
  for (const auto& [name, schema] : doc["definitions"].items()) {
    EXPECT_TRUE(schema.contains("properties")) << name << " is empty: " << schema.dump();
  }

  std::vector<Operation> operations = Operations(doc, demo_.Token());
  EXPECT_EQ(operations.size(), 57u);
  for (const Operation& op : operations) {
    EXPECT_GE(op.order, 0) << op.name << " has no details (src/http/api/details.json)";
    const json& ok = op.responses["200"];
    EXPECT_TRUE(ok.contains("examples") || op.status != 200) << op.name << " has no answer example";
    bool error_example = false;
    for (const auto& [status, answer] : op.responses.items()) {
      EXPECT_TRUE(answer.contains("schema") || status == "200") << op.name << " " << status;
      error_example |= status != "200" && answer.contains("examples");
    }
    EXPECT_TRUE(error_example) << op.name << " has no example of its error envelope";
  }
  std::sort(operations.begin(), operations.end(),
            [](const Operation& a, const Operation& b) { return a.order < b.order; });

  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name + " " + op.request.target + " " + op.request.body);
    auto answer = demo_.Send(op.request);
    EXPECT_EQ(answer.status, op.status) << answer.body.substr(0, 400);
    const std::string status = std::to_string(op.status);
    ASSERT_TRUE(op.responses.contains(status)) << "status " << status << " is not documented";
    const json& documented = op.responses[status];
    const json* example =
        documented.contains("examples") && documented["examples"].contains("application/json")
            ? &documented["examples"]["application/json"]
            : nullptr;
    json body = json::parse(answer.body, nullptr, false);
    // A text answer (the schema a driver answers) is documented as a string.
    if (body.is_discarded() && example != nullptr && example->is_string()) body = answer.body;
    ASSERT_FALSE(body.is_discarded()) << "not JSON: " << answer.body.substr(0, 400);
    if (op.status != 200) {
      EXPECT_TRUE(body.contains("code") && body.contains("message")) << answer.body;
      if (example != nullptr) {
        EXPECT_EQ(body.value("code", 0), example->value("code", 0));
      }
      continue;
    }
    if (example != nullptr) ExpectLike(*example, body, op.name);
  }
  // The documented error of a request without a token is what such a request gets.
  for (const Operation& op : operations) {
    if (!op.responses.contains("401")) continue;
    SCOPED_TRACE(op.name + " without a token");
    http::testing::ClientRequest request = op.request;
    std::erase_if(request.headers,
                  [](const auto& header) { return header.first == "Authorization"; });
    auto answer = demo_.Send(request, /*with_token=*/false);
    EXPECT_EQ(answer.status, 401) << answer.body;
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.value("code", 0), op.responses["401"]["examples"]["application/json"]["code"])
        << answer.body;
  }
  // The examples reached the driver: the command (50 of 0-100 is 2048 of 0-4095), the tag write,
  // the debug data and the forwarded request.
  sim_driver_->WaitForOutput("httpProxy request=", seconds(10));  // reads what it printed
  const std::string& seen = sim_driver_->Output();
  for (const char* text :
       {"\"power\":2048", "\"value\":220", "debug request=", "httpProxy request="}) {
    EXPECT_NE(seen.find(text), std::string::npos) << text << "\n" << seen.substr(0, 2000);
  }
}

// A plan listing answers each plan with what the plan read by name has: its creator, creation and
// change times and a clean plan's duration (the listing left them empty or zero).
TEST(PlanListingTest, ListedPlansCarryWhatThePlanReadByNameHas) {
  TempDir dir;
  testing::Demo demo(dir, "driver-e2e-plans");
  ASSERT_TRUE(demo.Ok()) << demo.Outputs();
  for (const std::string kind : {"cleancycle", "archivecycle"}) {
    SCOPED_TRACE(kind);
    json plan = {{"name", "p-" + kind},
                 {"cycle", 1},
                 {"cycle_type", "day"},
                 {"time_config", {{"hms", "02:30:00"}}}};
    if (kind == "cleancycle") plan["duration"] = 30;
    auto created = demo.Send({.method = "POST",
                              .target = "/driver/" + kind,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = plan.dump()});
    ASSERT_EQ(created.status, 200) << created.body;
    auto listed = demo.Send({.target = "/driver/" + kind});
    auto named = demo.Send({.target = "/driver/" + kind + "/p-" + kind});
    const json list = json::parse(listed.body, nullptr, false);
    const json one = json::parse(named.body, nullptr, false);
    ASSERT_EQ(list.size(), 1u) << listed.body;
    EXPECT_EQ(one["user"]["user"], testing::kDemoAdmin) << named.body;
    EXPECT_NE(one["create_time"], "0001-01-01T00:00:00Z") << named.body;
    for (const char* key : {"user", "create_time", "last_edit", "duration"}) {
      EXPECT_EQ(list[0].value(key, json()), one.value(key, json())) << key << "\n" << listed.body;
    }
  }
}

}  // namespace
}  // namespace zolvex
