#pragma once

// A blocking HTTP/1.1 client for tests: one connection, requests in turn (keep-alive), every
// operation bounded by a time-out so that a broken server fails the test instead of hanging it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/message.h"
#include "http/router.h"

namespace zolvex::http::testing {

struct ClientResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;

  std::string_view Header(std::string_view name) const;
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;
  std::string body;
};

class Client {
 public:
  explicit Client(std::chrono::seconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Connect(std::string_view host, int port);
  // Sends the request on the open connection and reads the answer.
  Result<ClientResponse> Send(const ClientRequest& request);
  // Writes raw bytes on the open connection.
  Status WriteRaw(std::string_view bytes);
  // Reads one answer from the open connection.
  Result<ClientResponse> Read();
  // True when the server closed the connection: a read ends with end-of-file or a reset.
  bool PeerClosed();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the router on one request in a private io_context, without a server. An exception that
// escapes the chain is rethrown.
Response ServeOnce(const Router& router, Request& request);

// Connects, sends one request and returns the answer.
Result<ClientResponse> Fetch(int port, const ClientRequest& request);

}  // namespace zolvex::http::testing
