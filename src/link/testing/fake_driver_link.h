#pragma once

// FakeDriverLink: DriverLink for business tests, without gRPC. A test arranges what each
// operation answers; an operation the test did not arrange records a test failure (gtest) and
// fails with an error that says so, so that a forgotten arrangement cannot pass as "no driver".
//
// Round trips call the arranged function synchronously (GrpcRun with `hold_runs` and GrpcStart with
// `hold_starts` set instead wait until their Ctx ends, as for a driver that never answers);
// listings and lookups read the processes given to Connect (arranging them: a test that wants an
// empty listing calls Connect with none). Recorded driver errors are kept in `driver_errors` once
// AcceptDriverErrors() was called. Thread-safe.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/oneshot.h"
#include "link/driver_link.h"

namespace zolvex::link::testing {

class FakeDriverLink final : public DriverLink {
 public:
  template <class Req, class Out>
  using Answer = std::function<Out(const Req&)>;

  Answer<SchemaRequest, Result<std::string>> schema;
  Answer<StartRequest, Status> start;
  Answer<RunRequest, Result<nlohmann::json>> run;
  std::atomic<bool> hold_runs = false;
  std::atomic<bool> hold_starts = false;
  Answer<WriteTagRequest, Result<nlohmann::json>> write_tag;
  Answer<BatchRunRequest, Result<nlohmann::json>> batch_run;
  Answer<DebugRequest, Result<nlohmann::json>> debug;
  Answer<HttpProxyRequest, Result<nlohmann::json>> http_proxy;

  // The connected processes the listings and lookups see (replacing earlier ones).
  void Connect(std::vector<MetaData> processes) {
    std::lock_guard lock(mu_);
    connected_ = std::move(processes);
  }
  void AcceptDriverErrors() {
    std::lock_guard lock(mu_);
    accept_errors_ = true;
  }
  struct RecordedError {
    std::string project_id;
    std::string service_id;
    DriverErrorItem error;
    bool operator==(const RecordedError&) const = default;
  };
  std::vector<RecordedError> DriverErrors() {
    std::lock_guard lock(mu_);
    return driver_errors_;
  }

  boost::asio::awaitable<Result<std::string>> GrpcSchema(Ctx, SchemaRequest request) override {
    co_return Call(schema, request, "GrpcSchema");
  }
  boost::asio::awaitable<Status> GrpcStart(Ctx ctx, StartRequest request) override {
    if (hold_starts) co_return Fail(co_await Held(std::move(ctx)));
    co_return Call(start, request, "GrpcStart");
  }
  boost::asio::awaitable<Result<nlohmann::json>> GrpcRun(Ctx ctx, RunRequest request) override {
    if (hold_runs) co_return Fail(co_await Held(std::move(ctx)));
    co_return Call(run, request, "GrpcRun");
  }
  boost::asio::awaitable<Result<nlohmann::json>> GrpcWriteTag(Ctx,
                                                              WriteTagRequest request) override {
    co_return Call(write_tag, request, "GrpcWriteTag");
  }
  boost::asio::awaitable<Result<nlohmann::json>> GrpcBatchRun(Ctx,
                                                              BatchRunRequest request) override {
    co_return Call(batch_run, request, "GrpcBatchRun");
  }
  boost::asio::awaitable<Result<nlohmann::json>> GrpcDebug(Ctx, DebugRequest request) override {
    co_return Call(debug, request, "GrpcDebug");
  }
  boost::asio::awaitable<Result<nlohmann::json>> GrpcHttpProxy(Ctx,
                                                               HttpProxyRequest request) override {
    co_return Call(http_proxy, request, "GrpcHttpProxy");
  }

  std::vector<DriverInfo> FindDrivers(const std::string& project_id) override {
    std::vector<DriverInfo> out;
    for (const MetaData& meta : Connected("FindDrivers", project_id)) {
      out.push_back({meta.driver_id, meta.driver_name});
    }
    return out;
  }
  std::vector<ServiceInfo> FindDriverService(const Ctx&, const std::string& project_id) override {
    std::vector<ServiceInfo> out;
    for (const MetaData& meta : Connected("FindDriverService", project_id)) out.push_back({meta});
    return out;
  }
  Result<ServiceInfo> GetServiceById(const std::string& project_id,
                                     const std::string& service_id) override {
    for (const MetaData& meta : Connected("GetServiceById", project_id)) {
      if (meta.service_id == service_id) return ServiceInfo{meta};
    }
    return Fail(New400Response(kCodeServiceNotFound, "未找到运行的驱动服务"));
  }
  void AddDriverError(const std::string& project_id, const std::string& service_id,
                      DriverErrorItem error) override {
    std::lock_guard lock(mu_);
    if (!accept_errors_) {
      ADD_FAILURE() << "FakeDriverLink: AddDriverError was not expected";
      return;
    }
    driver_errors_.push_back({project_id, service_id, std::move(error)});
  }

 private:
  // A driver that never answers: the error of `ctx` once it ends.
  static boost::asio::awaitable<Error> Held(Ctx ctx) {
    OneShot<bool> never;
    auto waited = co_await never.Wait(std::move(ctx));
    co_return waited ? Error("answered") : std::move(waited.error());
  }
  template <class Req, class Out>
  static Out Call(const Answer<Req, Out>& answer, const Req& request, const char* name) {
    if (!answer) {
      ADD_FAILURE() << "FakeDriverLink: " << name << " was called but not arranged";
      return Fail(Error(std::string("FakeDriverLink: unarranged ") + name));
    }
    return answer(request);
  }

  std::vector<MetaData> Connected(const char* name, const std::string& project_id) {
    std::lock_guard lock(mu_);
    std::vector<MetaData> out;
    if (!connected_) {
      ADD_FAILURE() << "FakeDriverLink: " << name << " was called before Connect";
      return out;
    }
    for (const MetaData& meta : *connected_) {
      if (meta.project_id == project_id) out.push_back(meta);
    }
    return out;
  }

  std::mutex mu_;
  std::optional<std::vector<MetaData>> connected_;
  bool accept_errors_ = false;
  std::vector<RecordedError> driver_errors_;
};

}  // namespace zolvex::link::testing
