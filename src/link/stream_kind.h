#pragma once

// The seven kinds of driver stream and the message types each carries. Every kind has a request
// the service sends and a result the driver answers with; both carry the request id in `request`.
//
// Pulls in the generated protobuf messages: for the driver link and the modules that talk to
// drivers.

#include <cstddef>
#include <string_view>

#include "driver/driver.pb.h"

namespace zolvex::link {

// The generated messages (package "driver"), also where the business module zolvex::driver is
// declared before this header.
namespace driver = ::driver;

enum class StreamKind : std::size_t {
  kSchema = 0,
  kStart,
  kRun,
  kWriteTag,
  kBatchRun,
  kDebug,
  kHttpProxy,
};
inline constexpr std::size_t kStreamKinds = 7;

template <StreamKind K>
struct KindTraits;

template <>
struct KindTraits<StreamKind::kSchema> {
  using Request = driver::SchemaRequest;
  using Result = driver::SchemaResult;
};
template <>
struct KindTraits<StreamKind::kStart> {
  using Request = driver::StartRequest;
  using Result = driver::StartResult;
};
template <>
struct KindTraits<StreamKind::kRun> {
  using Request = driver::RunRequest;
  using Result = driver::RunResult;
};
template <>
struct KindTraits<StreamKind::kWriteTag> {
  using Request = driver::RunRequest;
  using Result = driver::RunResult;
};
template <>
struct KindTraits<StreamKind::kBatchRun> {
  using Request = driver::BatchRunRequest;
  using Result = driver::BatchRunResult;
};
template <>
struct KindTraits<StreamKind::kDebug> {
  using Request = driver::Debug;
  using Result = driver::Debug;
};
template <>
struct KindTraits<StreamKind::kHttpProxy> {
  using Request = driver::HttpProxyRequest;
  using Result = driver::HttpProxyResult;
};

template <StreamKind K>
using RequestOf = typename KindTraits<K>::Request;
template <StreamKind K>
using ResultOf = typename KindTraits<K>::Result;

// What the stream endpoint of a kind writes into its log lines.
struct KindText {
  std::string_view method;        // the gRPC method, "RunStream"
  std::string_view module;        // log module of the stream's lines
  std::string_view open_prefix;   // debug line on open, followed by the identity
  std::string_view close_prefix;  // debug line on close: prefix, service id, suffix
  std::string_view close_suffix;
};

constexpr KindText TextOf(StreamKind kind) {
  switch (kind) {
    case StreamKind::kSchema:
      return {"SchemaStream", "Schema流", "schema stream连接信息: ", "清空schema stream ",
              " 缓存流"};
    case StreamKind::kStart:
      return {"StartStream", "启动驱动流", "start stream连接信息: ", "清空start stream ",
              " 缓存流"};
    case StreamKind::kRun:
      return {"RunStream", "执行指令流", "run stream连接信息: ", "清空run ", " 缓存流"};
    case StreamKind::kWriteTag:
      return {"WriteTagStream", "写数据点流", "writeTag stream连接信息: ", "清空writeTag ",
              " 缓存流"};
    case StreamKind::kBatchRun:
      return {"BatchRunStream", "批量执行指令流", "batchRun stream连接信息: ", "清空batchRun ",
              " 缓存流"};
    case StreamKind::kDebug:
      return {"DebugStream", "调试流", "debug stream连接信息: ", "清空debug ", " 缓存流"};
    case StreamKind::kHttpProxy:
      return {"HttpProxyStream", "Http代理流", "http proxy stream连接信息: ", "清空http proxy ",
              " 缓存流"};
  }
  return {};
}

}  // namespace zolvex::link
