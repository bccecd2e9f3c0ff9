/*
 * Declares the gRPC-backed client and the per-service connection it is built on. ClientImpl owns
 * one ServiceConnection for each remote service and routes its operations to them by name; a
 * connection opens when the first call needs it. The connections refer to the client's settings
 * and options instead of copying them, so the client must outlive them. Two separate async locks
 * protect the opening of a connection and the renewal of the shared token. Close invalidates what
 * the connections handed out, so calls have to be finished first.
 */
#pragma once

// The platform client's implementation (client.h has the contract). Internal to the platform
// module and its tests: pulls in gRPC and the generated messages.

#include <google/protobuf/message.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_mutex.h"
#include "config/config.h"
#include "platform/call.h"
#include "platform/client.h"
#include "platform/new_client.h"
#include "registry/discovery.h"

namespace api {
// A declaration is enough for the return type of Operation below; the source file that defines and
// uses it includes the generated message.
class Response;
}

namespace zolvex::platform {

using registry::Discovery;

// One remote service: its connection opens on first use (under the open lock) and stays open
// until Close.
class ServiceConnection {
 public:
  // Keeps references to etcd, api and options, so all three must outlive this object; only the
  // name is owned.
  ServiceConnection(std::string name, etcd::Client& etcd, const config::APIConfig& api,
                    const ClientOptions& options);
  ~ServiceConnection();

  const std::string& Name() const { return name_; }
  // The open connection; a failure reads "grpc.Dial error: <reason>".
  asio::awaitable<Result<Discovery*>> Get(Ctx ctx);
  // Needs no lock and does not open anything, so it can be asked at any time before Close.
  bool Opened() const { return opened_.load() != nullptr; }
  std::vector<std::string> Addresses() const;
  void Close();

 private:
  const std::string name_;
  etcd::Client& etcd_;
  // Refers to ClientImpl::api_, shared by all its connections, and is therefore never changed
  // here; Get adjusts a copy.
  const config::APIConfig& api_;
  const ClientOptions& options_;
  // Held for the whole opening, including the wait for Discovery::Start, so that concurrent first
  // calls share one attempt at a time.
  AsyncMutex open_mu_;
  std::unique_ptr<Discovery> discovery_;  // guarded by open_mu_
  // The same object as discovery_, published for readers without the lock. It is set after
  // discovery_ and cleared before it, so it never points to an object that has no owner.
  std::atomic<Discovery*> opened_{nullptr};
};

// The remote operations taking a ResultSink share one pattern: a default-constructed sink means
// the result is not decoded, and failures come back as values.
class ClientImpl final : public Client {
 public:
  // Takes the settings and options by value and keeps them for its lifetime; etcd is only
  // referenced and must outlive the client.
  ClientImpl(etcd::Client& etcd, config::APIConfig api, ClientOptions options);
  ~ClientImpl() override;

  // The settings in use (after NewClient's merging and defaults).
  const config::APIConfig& Settings() const { return api_; }
  // Whether the connection of `service` has been opened; the addresses it uses.
  bool Opened(std::string_view service) const;
  std::vector<std::string> Addresses(std::string_view service) const;
  // Closes every opened connection.
  void Close();

  // Returns the cached token while it is valid and otherwise fetches one, with concurrent callers
  // waiting for a single renewal.
  asio::awaitable<Result<std::string>> GetToken(Ctx ctx) override;

  asio::awaitable<Result<std::string>> GetTableSchema(Ctx ctx, std::string project_id,
                                                      std::string id,
                                                      ResultSink result = {}) override;
  asio::awaitable<Status> FindTableCommandById(Ctx ctx, std::string project_id, std::string id,
                                               ResultSink result = {}) override;
  asio::awaitable<Status> QueryTableSchemaDeviceByDriverAndGroup(Ctx ctx, std::string project_id,
                                                                 std::string driver_id,
                                                                 std::string group_id,
                                                                 ResultSink result = {}) override;
  asio::awaitable<Status> QueryOnlyTableSchemaDeviceByDriverAndGroup(
      Ctx ctx, std::string project_id, std::string driver_id, std::string group_id,
      ResultSink result = {}) override;
  asio::awaitable<Status> FindDevice(Ctx ctx, std::string project_id, std::string driver_id,
                                     std::string group_id, std::string table_id,
                                     std::string device_id, ResultSink result = {}) override;
  // Returns the count reported by the platform; the rows are available only through the sink.
  asio::awaitable<Result<std::int64_t>> QueryTableData(Ctx ctx, std::string project_id,
                                                       std::string table_id, nlohmann::json query,
                                                       ResultSink result = {}) override;
  asio::awaitable<Status> QueryTableDataByTableId(Ctx ctx, std::string project_id,
                                                  std::string table_id, nlohmann::json query,
                                                  ResultSink result = {}) override;
  asio::awaitable<Result<std::string>> GetTableData(Ctx ctx, std::string project_id,
                                                    std::string table_id, std::string id,
                                                    ResultSink result = {}) override;
  asio::awaitable<Status> FindTableDataCommandById(Ctx ctx, std::string project_id,
                                                   std::string table_id, std::string id,
                                                   ResultSink result = {}) override;
  asio::awaitable<Status> UpdateTableData(Ctx ctx, std::string project_id, std::string table_id,
                                          std::string id, nlohmann::json changes,
                                          ResultSink result = {}) override;
  asio::awaitable<Result<std::string>> GetUser(Ctx ctx, std::string project_id, std::string id,
                                               ResultSink result = {}) override;
  asio::awaitable<Status> QueryUser(Ctx ctx, std::string project_id, nlohmann::json query,
                                    ResultSink result = {}) override;
  asio::awaitable<Status> CreateLog(Ctx ctx, std::string project_id, nlohmann::json record,
                                    ResultSink result = {}) override;
  asio::awaitable<Result<std::int64_t>> QueryFlow(Ctx ctx, std::string project_id,
                                                  nlohmann::json query,
                                                  ResultSink result = {}) override;
  asio::awaitable<Status> UpdateFlow(Ctx ctx, std::string project_id, std::string id,
                                     nlohmann::json changes, ResultSink result = {}) override;
  // Returns the job text of the engine's answer. There is no sink, as the answer is not an
  // api.Response.
  asio::awaitable<Result<std::string>> Run(Ctx ctx, std::string project_id, std::string config,
                                           std::string element, nlohmann::json variables) override;

 private:
  // The error texts of one kind of call.
  struct Texts {
    // Put in front of the reason when the connection cannot be opened.
    std::string_view connection;  // "获取客户端错误,"
    // Put in front of the status text when no channel is available or the call itself fails.
    std::string_view transport;   // "请求错误, "
  };

  // Aborts the process on an unknown name, so it must be given one of the service constants used
  // by the constructor.
  ServiceConnection& Connection(std::string_view service);
  // Sends `request` to `method` of `service`; with `project` set, as "x-request-project".
  asio::awaitable<Result<grpc::ByteBuffer>> Send(Ctx ctx, std::string_view service,
                                                 std::string method,
                                                 const google::protobuf::Message& request,
                                                 std::optional<std::string> project,
                                                 const Texts& texts);
  // The shape of every remote operation after its argument checks: send, check `status`, hand the
  // result to the sink.
  asio::awaitable<Result<::api::Response>> Operation(Ctx ctx, std::string_view service,
                                                     std::string method,
                                                     const google::protobuf::Message& request,
                                                     std::string project_id, ResultSink sink);
  // Call only with token_mu_ held: it writes the three token fields without locking.
  asio::awaitable<Result<std::string>> FetchToken(Ctx ctx);
  std::int64_t Now() const;

  etcd::Client& etcd_;
  // Declared before connections_, as is options_: members are destroyed in reverse order, so the
  // connections go before the settings they refer to.
  const config::APIConfig api_;
  const ClientOptions options_;
  // Held through pointers because a ServiceConnection contains an atomic and cannot be moved, as a
  // growing vector would require.
  std::vector<std::unique_ptr<ServiceConnection>> connections_;

  // The token part.
  AsyncMutex token_mu_;
  bool has_token_ = false;  // guarded by token_mu_
  // Stays here after it expires until a successful fetch replaces it, so it is meaningful only
  // together with has_token_ and expires_at_.
  std::string token_;
  // Unix seconds, compared with Now(); 0 makes the token count as expired at once.
  std::int64_t expires_at_ = 0;
};

}  // namespace zolvex::platform
