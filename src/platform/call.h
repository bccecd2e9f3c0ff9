#pragma once

// One unary gRPC call as an awaitable: the generic stub's callback form, resumed on the awaiting
// coroutine's executor. Internal to the platform module (pulls in gRPC).

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace google::protobuf {
class Message;
}

namespace zolvex::platform {

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct CallReply {
  grpc::Status status;
  grpc::ByteBuffer response;
};

// Calls `method` ("/pkg.Service/Method") on `channel` with the serialised `request` and `metadata`.
// The call ends at the earlier of ctx's deadline and now + `timeout`; cancelling ctx cancels it.
boost::asio::awaitable<CallReply> UnaryCall(std::shared_ptr<grpc::Channel> channel,
                                            std::string method, grpc::ByteBuffer request,
                                            Metadata metadata, std::chrono::seconds timeout,
                                            Ctx ctx);

// The text of a failed call: "rpc error: code = Unavailable desc = <message>".
std::string StatusText(const grpc::Status& status);

// Message <-> byte buffer.
grpc::ByteBuffer Serialize(const google::protobuf::Message& message);
bool Parse(const grpc::ByteBuffer& buffer, google::protobuf::Message& message);

}  // namespace zolvex::platform
