#pragma once

// The operations client over HTTP (Beast stays in http_client.cc): what the service links behind
// the interface in ops/operations.h.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "ops/operations.h"

namespace zolvex::ops {

struct HttpOptions {
  std::string address;      // "http://host:port"; empty: kDefaultAddress
  std::string private_key;  // PEM of the signing key (platform::LoadOperationKey)
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t body_limit = 64 * 1024 * 1024;
};

// The service's address inside the deployment network.
inline constexpr const char* kDefaultAddress = "http://operation:10088";

// The HTTP client. An address that is not "http://host[:port]" is an error; an unreadable key is
// only an error when a request is signed (so that a service without the key still starts).
Result<std::unique_ptr<OperationsClient>> NewHttpClient(HttpOptions options);

}  // namespace zolvex::ops
