// What an untrusted caller can reach of the running service: token checks, project ids, request
// limits, what is written about requests, and how a stalled Redis is met.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "auth/jwt.h"
#include "http/testing/client.h"
#include "redis/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ConfigYaml;
using testing::HttpPort;
using testing::kSigningKey;
using testing::Process;
using testing::ProjectToken;
using testing::TempDir;
using testing::TestServers;

// The service started with `yaml` and the settings of `env` ("App.X.Y=value"), listening.
class Service {
 public:
  explicit Service(const std::string& yaml, const std::vector<std::string>& env = {})
      : conf_(dir_.Write("config.yaml", yaml)),
        driver_(DRIVER_BINARY, {"-c", conf_.string()}, env) {
    started_ = driver_.WaitForOutput("HTTP服务监听", seconds(30));
  }
  ~Service() {
    driver_.Signal(SIGTERM);
    driver_.Wait(seconds(30));
  }

  bool Started() const { return started_; }
  int Port() const { return HttpPort(driver_); }
  Process& Driver() { return driver_; }

  Result<http::testing::ClientResponse> Get(const std::string& target,
                                            http::HeaderList headers = {}) const {
    return http::testing::Fetch(Port(), {.target = target, .headers = std::move(headers)});
  }

 private:
  TempDir dir_;
  std::filesystem::path conf_;
  Process driver_;
  bool started_ = false;
};

int CodeOf(const http::testing::ClientResponse& answer) {
  return nlohmann::json::parse(answer.body, nullptr, false).value("code", 0);
}

// A token with any header and claims, signed with the service's key.
std::string RawToken(const std::string& header, const std::string& claims,
                     const EVP_MD* md = EVP_sha512()) {
  std::string input = auth::Base64UrlEncode(header) + "." + auth::Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, kSigningKey, static_cast<int>(std::strlen(kSigningKey)),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return input + "." + auth::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), size));
}

std::string Claims(const std::string& project, const std::string& kind_json, bool with_expiry) {
  std::time_t now = std::time(nullptr);
  std::string claims = "{";
  if (with_expiry) claims += "\"exp\":" + std::to_string(now + 600) + ",";
  claims += "\"iat\":" + std::to_string(now) + ",\"sub\":\"e2e\",\"projectId\":\"" + project + "\"";
  if (!kind_json.empty()) claims += ",\"custom\":" + kind_json;
  return claims + "}";
}

// The same token text with the lowest unused bit of the signature's last character set: the
// same bytes, another spelling.
std::string Respelt(std::string token) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  token.back() = kAlphabet[kAlphabet.find(token.back()) ^ 1];
  return token;
}

TEST(UntrustedCallerTest, OnlyTokensOfAKnownKindConfinedToTheirProjectPass) {
  Service service(ConfigYaml(TestServers(), "driver-e2e-tokens"));
  ASSERT_TRUE(service.Started()) << service.Driver().Output();

  const std::string hs512 = R"({"alg":"HS512","typ":"JWT"})";
  const std::string project_kind = R"({"tokenType":"project"})";
  const std::string good = RawToken(hs512, Claims("pa", project_kind, true));
  // A revoked token: its text is in the revocation list.
  const std::string revoked = RawToken(hs512, Claims("pa", project_kind, true) + " ");
  auto redis = redis::Client::Create({.addrs = {TestServers().redis}});
  ASSERT_TRUE(redis) << redis.error().Text();
  ASSERT_TRUE((*redis)->Set(Ctx(), "e2e:token:" + revoked, "1", seconds(600)));

  struct Case {
    std::string name;
    std::string token;
    std::string project;
    int status;
  };
  const std::vector<Case> cases = {
      {"a project token of the request's project", good, "pa", 200},
      {"a project token of another project", good, "pb", 401},
      // Without a kind, or of a kind nobody issues, a token is confined to nothing.
      {"no kind", RawToken(hs512, Claims("pa", "", true)), "pb", 401},
      {"an unknown kind", RawToken(hs512, Claims("pa", R"({"tokenType":"admin"})", true)), "pb",
       401},
      {"a revoked token", revoked, "pa", 401},
      {"a revoked token spelt otherwise", Respelt(revoked), "pa", 401},
      {"a valid token spelt otherwise", Respelt(good), "pa", 401},
      {"no expiry", RawToken(hs512, Claims("pa", project_kind, false)), "pa", 401},
      // The service is configured for HS512 (the default): the token does not choose.
      {"another HMAC than the configured one",
       RawToken(R"({"alg":"HS256","typ":"JWT"})", Claims("pa", project_kind, true), EVP_sha256()),
       "pa", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = service.Get("/driver/driver/list", {{"Authorization", "Bearer " + c.token},
                                                      {"x-request-project", c.project}});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

// JWTAuth.Expired 0 (the default): the project token issued for a tenant token must still pass
// the handler's own check, across second boundaries. Instance creations for ~2.5 s with a tenant
// token: the handler parses the token it is given (the caller becomes the creator), and none may
// be refused as expired (whatever becomes of the empty record).
TEST(UntrustedCallerTest, ProjectTokensIssuedWithoutALifetimePassTheHandlersCheck) {
  Service service(ConfigYaml(TestServers(), "driver-e2e-expired0"), {"App.JWTAuth.Expired=0"});
  ASSERT_TRUE(service.Started()) << service.Driver().Output();
  const std::string tenant =
      RawToken(R"({"alg":"HS512","typ":"JWT"})", Claims("", R"({"tokenType":"spm"})", true));
  http::testing::Client client(seconds(10));
  ASSERT_TRUE(client.Connect("127.0.0.1", service.Port()));
  int sent = 0;
  const auto until = std::chrono::steady_clock::now() + milliseconds(2500);
  while (std::chrono::steady_clock::now() < until && sent < 2000) {
    auto answer = client.Send(
        {.method = "POST",
         .target = "/driver/driverInstance",
         // Project "default": its records stay in the in-memory database.
         .headers = {{"Authorization", "Bearer " + tenant}, {"Content-Type", "application/json"}},
         .body = "{}"});
    ASSERT_TRUE(answer) << answer.error().Text();
    ++sent;
    ASSERT_NE(answer->status, 401) << "request " << sent << ": " << answer->body;
    // Two log lines a request (the error, the access line): read them, or the service blocks
    // writing into a full pipe.
    service.Driver().Drain();
    if (!answer->keep_alive) ASSERT_TRUE(client.Connect("127.0.0.1", service.Port()));
  }
  EXPECT_GT(sent, 10);
}

TEST(UntrustedCallerTest, ProjectIdsThatCannotNameASchemaAreRefusedFirst) {
  Service service(ConfigYaml(TestServers(), "driver-e2e-projects"));
  ASSERT_TRUE(service.Started()) << service.Driver().Output();
  struct Case {
    std::string name;
    std::string target;
    http::HeaderList headers;
    int status;
    int code;
  };
  const std::string token = "Bearer " + ProjectToken("default");
  const std::vector<Case> cases = {
      {"absent: the default project", "/driver/driver/list", {{"Authorization", token}}, 200, 0},
      {"a quote in the header",
       "/driver/driver/list",
       {{"Authorization", token}, {"x-request-project", "p\"; drop schema x; --"}},
       400,
       100020002},
      {"a dot in the query", "/driver/driver/list?x-request-project=a.b", {}, 400, 100020002},
      {"too long",
       "/driver/driver/list?x-request-project=" + std::string(65, 'p'),
       {},
       400,
       100020002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = service.Get(c.target, c.headers);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.code != 0) EXPECT_EQ(CodeOf(*answer), c.code) << answer->body;
  }
}

TEST(UntrustedCallerTest, RequestsAreBoundedInSizeTimeAndNumber) {
  Service service(ConfigYaml(TestServers(), "driver-e2e-limits"),
                  {"App.Server.HTTP.BodyLimit=1024", "App.Server.HTTP.MaxConnections=3",
                   "App.Server.HTTP.ReadTimeout=2"});
  ASSERT_TRUE(service.Started()) << service.Driver().Output();

  // A large announced body is refused from its header alone: nothing of it is sent.
  {
    http::testing::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", service.Port()));
    ASSERT_TRUE(
        client.WriteRaw("GET /driver/driver/list HTTP/1.1\r\nHost: x\r\n"
                        "Content-Length: 31457280\r\n\r\n"));
    auto answer = client.Read();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, 413);
  }

  // A body trickled in one byte at a time: the request must arrive whole within ReadTimeout,
  // so the connection is closed before the last byte and nothing is answered.
  {
    http::testing::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", service.Port()));
    ASSERT_TRUE(
        client.WriteRaw("POST /driver/driver/command HTTP/1.1\r\nHost: x\r\n"
                        "Content-Length: 16\r\n\r\n"));
    bool refused = false;
    for (int i = 0; i < 16 && !refused; ++i) {
      std::this_thread::sleep_for(milliseconds(300));
      refused = !client.WriteRaw("x");
    }
    EXPECT_FALSE(client.Read()) << "the trickled request was read whole";
  }

  // The connection cap: with three kept-alive connections open, a fourth is answered 503.
  std::vector<std::unique_ptr<http::testing::Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<http::testing::Client>());
    ASSERT_TRUE(open.back()->Connect("127.0.0.1", service.Port()));
    // An answer proves the server holds the connection.
    auto answer = open.back()->Send({.target = "/driver/driver/list"});
    ASSERT_TRUE(answer) << answer.error().Text();
  }
  http::testing::Client extra;
  ASSERT_TRUE(extra.Connect("127.0.0.1", service.Port()));
  auto busy = extra.Read();
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_EQ(busy->status, 503);
  // Once one closes, a new connection is served again.
  open.front()->Close();
  int status = 0;
  for (int i = 0; i < 50 && status != 401; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    auto answer = service.Get("/driver/driver/list");
    status = answer ? answer->status : 0;
  }
  EXPECT_EQ(status, 401);
}

TEST(UntrustedCallerTest, TracesDoNotCarryTheQueryToken) {
  Service service(ConfigYaml(TestServers(), "driver-e2e-trace", "  Trace: {Enable: true}\n"));
  ASSERT_TRUE(service.Started()) << service.Driver().Output();
  const std::string token = ProjectToken("default");
  auto answer = service.Get("/driver/driver/list?a=1&token=" + token);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200) << answer->body;
  // Spans are written within a second, as JSON (where '&' is written \u0026).
  ASSERT_TRUE(
      service.Driver().WaitForOutput("/driver/driver/list?a=1\\u0026token=REDACTED", seconds(10)))
      << service.Driver().Output();
  EXPECT_EQ(service.Driver().Output().find(token), std::string::npos);
}

TEST(UntrustedCallerTest, ProfilingNeedsTheRunModeWrittenOutAsDebug) {
  std::string yaml = ConfigYaml(TestServers(), "driver-e2e-mode");
  yaml.replace(yaml.find("RunMode: release"), 16, "RunMode: \"\"");
  Service service(yaml);
  ASSERT_TRUE(service.Started()) << service.Driver().Output();
  for (const std::string target : {"/driver/debug/pprof/", "/driver/debug/pprof/cmdline"}) {
    auto answer = service.Get(target);
    ASSERT_TRUE(answer) << answer.error().Text();
    // The request meets the middlewares like any other route: no token, no answer.
    EXPECT_EQ(answer->status, 401) << target << ": " << answer->body.substr(0, 200);
  }
}

// A Redis that answers the first PING of each connection (so that the service starts) and then
// never answers again.
class StalledRedis {
 public:
  StalledRedis() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledRedis() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void Serve() {
    using boost::asio::ip::tcp;
    struct Peer {
      tcp::socket socket;
      bool spoke = false;  // its first command came (and a PING was answered)
    };
    std::vector<Peer> peers;
    // Bounded: a minute at most, the test is over long before.
    for (int i = 0; i < 6000 && !stop_; ++i) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (!ec) {
        socket.non_blocking(true, ec);
        peers.push_back({std::move(socket)});
      }
      for (auto& peer : peers) {
        if (peer.spoke) continue;
        std::array<char, 512> buffer{};
        std::size_t got = peer.socket.read_some(boost::asio::buffer(buffer), ec);
        if (ec) continue;
        peer.spoke = true;
        if (std::string_view(buffer.data(), got).find("PING") != std::string_view::npos) {
          boost::asio::write(peer.socket, boost::asio::buffer(std::string_view("+PONG\r\n")), ec);
        }
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(UntrustedCallerTest, AStalledRedisFailsTheTokenCheckWithinTheRedisTimeout) {
  StalledRedis stalled;
  auto servers = TestServers();
  servers.redis = stalled.Address();
  Service service(ConfigYaml(servers, "driver-e2e-stall"), {"App.Redis.Timeout=1s"});
  ASSERT_TRUE(service.Started()) << service.Driver().Output();
  // The client waits 5 s at most; the service gives up on Redis after its 1 s.
  http::testing::Client client(seconds(5));
  ASSERT_TRUE(client.Connect("127.0.0.1", service.Port()));
  auto answer = client.Send({.target = "/driver/driver/list",
                             .headers = {{"Authorization", "Bearer " + ProjectToken("default")}}});
  ASSERT_TRUE(answer) << answer.error().Text();
  // Not a bad token: the dependency failed, and the answer names it.
  EXPECT_EQ(answer->status, 503) << answer->body;
  EXPECT_EQ(CodeOf(*answer), 100010003) << answer->body;
  EXPECT_NE(answer->body.find("Redis"), std::string::npos) << answer->body;
}

}  // namespace
}  // namespace zolvex
