/*
 * Runs a real server on the loopback address and checks its answers through the blocking test
 * client. The fixture starts a runtime, registers routes under "/t" and keeps the state by which a
 * test sees that the slow handler has been entered and then releases it. A test gets its server
 * from StartServer, with the limits and time-outs it is about, then sends whole requests or raw
 * bytes and looks at status, body and the state of the connection. The last tests call
 * Server::Create directly, for a port in use, a port out of range and an IPv6 address.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "common/runtime.h"
#include "http/router.h"
#include "http/testing/client.h"

namespace zolvex::http {
namespace {

using testing::Client;
using testing::ClientRequest;
using testing::Fetch;

// Waits (bounded) until `done` holds; false when it never did.
template <class Predicate>
bool Eventually(Predicate done) {
  // 1000 rounds of 10 ms: about 10 seconds before giving up. The check after the loop covers a
  // change made during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Owns what outlives a single server: the runtime, the routes and the handshake with the slow
// handler. The handlers capture `this` or nothing, so the fixture must still exist while a request
// runs.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    RouteGroup group = router_.Group("/t");
    // Puts what the handler saw of the request into the body, so that a test can compare it from
    // outside. "/t/echo?q=a%20b" gives "GET /t/echo q=a b body= deadline=no".
    group.GET("/echo", [](Request& request, Response& response) -> asio::awaitable<void> {
      std::string text = request.Method() + " " + request.Path() +
                         " q=" + std::string(request.Query("q")) + " body=" + request.Body() +
                         " deadline=" + (request.Context().Deadline() ? "yes" : "no");
      response.SetHeader("X-Custom", "1");
      response.Write(200, "text/plain", std::move(text));
      co_return;
    });
    group.POST("/echo", [](Request& request, Response& response) -> asio::awaitable<void> {
      response.Write(200, "text/plain", "len=" + std::to_string(request.Body().size()));
      co_return;
    });
    // Waits until the test releases it: a request in progress during a stop.
    group.GET("/slow", [this](Request&, Response& response) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor);
      // Longer than the 20 seconds StopsGracefully gives to Stop, so within that time the handler
      // finishes through ReleaseSlow and not by itself.
      timer.expires_after(std::chrono::seconds(30));
      // Pointer and executor are set before the flag: the atomic store publishes them to the test
      // thread, which uses them once it has read true.
      slow_timer_ = &timer;
      slow_executor_ = executor;
      slow_entered_ = true;
      boost::system::error_code ec;
      // Cancelling the timer ends the wait with an error. redirect_error puts it into `ec` instead
      // of throwing, so the handler goes on to write its answer.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      response.Write(200, "text/plain", "slow done");
    });
  }

  // Creates and starts a server on the loopback address, whatever host the options name. Gives
  // null after a recorded failure, so each caller asserts the pointer before using it.
  std::unique_ptr<Server> StartServer(ServerOptions options) {
    options.host = "127.0.0.1";
    auto server = Server::Create(runtime_, std::move(options), router_.AsHandler());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function cannot
    // do.
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    if (!server) return nullptr;
    (*server)->Start();
    return std::move(*server);
  }

  // Call it only after slow_entered_ has become true; before that the timer pointer is null and
  // the executor is empty.
  void ReleaseSlow() {
    // On the handler's own executor: the timer is gone as soon as the handler resumes.
    asio::post(slow_executor_, [this] { slow_timer_->cancel(); });
  }

  // Declared before router_, so destroyed after it. A test's server is a local of the test body
  // and goes before both.
  Runtime runtime_{2};
  Router router_;
  // Written by the handler on a runtime thread and polled by the test thread, hence atomic.
  std::atomic<bool> slow_entered_{false};
  asio::steady_timer* slow_timer_ = nullptr;
  asio::any_io_executor slow_executor_;
};

// Sends the whole table over one client, so the 404 and 405 answers must leave the connection
// usable for the request after them.
TEST_F(ServerTest, ServesRequestsOnOneKeptAliveConnection) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  EXPECT_GT(server->Port(), 0);
  EXPECT_EQ(server->Address(), "127.0.0.1:" + std::to_string(server->Port()));

  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()).has_value());
  struct Case {
    ClientRequest request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{.target = "/t/echo?q=a%20b"}, 200, "GET /t/echo q=a b body= deadline=no"},
      {{.method = "POST", .target = "/t/echo", .body = std::string(5000, 'x')}, 200, "len=5000"},
      {{.target = "/t/none"}, 404, ""},
      {{.method = "PUT", .target = "/t/echo"}, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.target);
    auto response = client.Send(c.request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(response->keep_alive);
    // An empty body in the table means "not compared"; the error cases check status and
    // keep-alive.
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
  }
  auto response = client.Send({.target = "/t/echo"});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->Header("X-Custom"), "1");
}

// The counterpart of "deadline=no" in the test above, where the options set no request time-out.
TEST_F(ServerTest, GivesEachRequestTheConfiguredDeadline) {
  auto server = StartServer({.request_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(server);
  auto response = Fetch(server->Port(), {.target = "/t/echo"});
  ASSERT_TRUE(response.has_value());
  EXPECT_NE(response->body.find("deadline=yes"), std::string::npos) << response->body;
}

// Body sizes 100 and 101 around a limit of 100 show that the limit itself is still accepted. The
// header case sends a 2000 byte value against a limit of 1024.
TEST_F(ServerTest, RefusesOversizedRequestsAndClosesTheConnection) {
  auto server = StartServer({.header_limit = 1024, .body_limit = 100});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    ClientRequest request;
    int status;
  };
  const std::vector<Case> cases = {
      {"body over the limit",
       {.method = "POST", .target = "/t/echo", .body = std::string(101, 'x')},
       413},
      {"body at the limit",
       {.method = "POST", .target = "/t/echo", .body = std::string(100, 'x')},
       200},
      {"header over the limit",
       {.target = "/t/echo", .headers = {{"X-Big", std::string(2000, 'h')}}},
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the server closes the one it refused a request on.
    Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()).has_value());
    auto response = client.Send(c.request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    if (c.status != 200) {
      EXPECT_FALSE(response->keep_alive);
      // Comes after Send has taken the answer: PeerClosed reads from the socket and would take an
      // unread answer byte for an open connection.
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

// Without a Content-Length the size shows only while the body arrives. Each chunk is 0x50 = 80
// bytes, under the limit of 100; the second brings the total to 160.
TEST_F(ServerTest, RefusesAChunkedBodyThatGrowsPastTheLimit) {
  auto server = StartServer({.body_limit = 100});
  ASSERT_TRUE(server);
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()).has_value());
  std::string chunk(80, 'x');
  ASSERT_TRUE(client
                  .WriteRaw("POST /t/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "50\r\n" +
                            chunk + "\r\n50\r\n" + chunk + "\r\n0\r\n\r\n")
                  .has_value());
  auto response = client.Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 413);
}

TEST_F(ServerTest, DisconnectsAPeerThatSendsTooSlowly) {
  // Must stay well below the client's default time-out of 10 seconds: if that ran out first,
  // PeerClosed would return false.
  auto server = StartServer({.read_timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(server);
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()).has_value());
  // Half a request line, then nothing: the server gives up after the read time-out.
  ASSERT_TRUE(client.WriteRaw("GET /t/ec").has_value());
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(ServerTest, AnswersMalformedRequestsWith400) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()).has_value());
  // The second line has no colon, so it is no header field.
  ASSERT_TRUE(client.WriteRaw("GET /t/echo HTTP/1.1\r\nBad Header Line\r\n\r\n").has_value());
  auto response = client.Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 400);
}

// The body is held back until the interim answer has been read. The first Read returns the 100,
// the second the final answer to the 3 bytes promised by Content-Length.
TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  Client client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server->Port()).has_value());
  ASSERT_TRUE(client
                  .WriteRaw("POST /t/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                            "Expect: 100-continue\r\n\r\n")
                  .has_value());
  auto go_on = client.Read();
  ASSERT_TRUE(go_on.has_value()) << go_on.error().Text();
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(client.WriteRaw("abc").has_value());
  auto response = client.Read();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->body, "len=3");
}

// Checks the order of a graceful stop: idle connections close and new ones are refused while a
// running request may still finish. Two helper threads are needed, as both the slow Send and Stop
// block.
TEST_F(ServerTest, StopsGracefully) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  int port = server->Port();

  // An idle kept-alive connection and a request in progress.
  Client idle;
  ASSERT_TRUE(idle.Connect("127.0.0.1", port).has_value());
  // One complete exchange first, so that the connection is idle between requests and not merely
  // open.
  ASSERT_TRUE(idle.Send({.target = "/t/echo"}).has_value());
  Client busy;
  ASSERT_TRUE(busy.Connect("127.0.0.1", port).has_value());
  auto slow = std::async(std::launch::async, [&busy] { return busy.Send({.target = "/t/slow"}); });
  // Without this wait Stop could begin before the slow request has reached its handler.
  ASSERT_TRUE(Eventually([&] { return slow_entered_.load(); }));

  auto stopped =
      std::async(std::launch::async, [&server] { server->Stop(std::chrono::seconds(20)); });
  EXPECT_TRUE(idle.PeerClosed());
  // Polled, because Stop runs on another thread and the listener may close a little later. Each
  // try uses a new client with a short time-out of its own.
  EXPECT_TRUE(Eventually([port] {
    Client late(std::chrono::seconds(2));
    return !late.Connect("127.0.0.1", port).has_value();
  }));

  // Released only now, so the checks above ran with a request in progress. They must fit into the
  // busy client's 10 second time-out, or its read fails first.
  ReleaseSlow();
  auto answer = slow.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "slow done");
  // The answer itself announces that the connection ends, although the request did not ask for it.
  EXPECT_FALSE(answer->keep_alive);
  // Waits for Stop to return before `server`, which its thread uses by reference, is destroyed.
  stopped.get();
}

// Neither the runtime nor the first server is started, so the conflict shows that Create itself
// takes the port. 70000 lies above the highest port number, 65535.
TEST(ServerCreateTest, FailsOnATakenPort) {
  Runtime runtime(1);
  Router router;
  auto first = Server::Create(runtime, {.host = "127.0.0.1"}, router.AsHandler());
  ASSERT_TRUE(first.has_value());
  auto second =
      Server::Create(runtime, {.host = "127.0.0.1", .port = (*first)->Port()}, router.AsHandler());
  EXPECT_FALSE(second.has_value());
  EXPECT_FALSE(Server::Create(runtime, {.host = "127.0.0.1", .port = 70000}, router.AsHandler())
                   .has_value());
}

TEST(ServerCreateTest, ListensOnIpv6LoopbackWhenAvailable) {
  Runtime runtime(1);
  runtime.Start();
  Router router;
  auto server = Server::Create(runtime, {.host = "::1"}, router.AsHandler());
  // A machine without IPv6 loopback skips the test instead of failing it.
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << server.error().Text();
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ((*server)->Address(), "[::1]:" + std::to_string((*server)->Port()));
}

}  // namespace
}  // namespace zolvex::http
