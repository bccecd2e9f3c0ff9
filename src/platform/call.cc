#include "platform/call.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ctx_error.h"

namespace zolvex::platform {
namespace {

namespace asio = boost::asio;

// What one call owns until its completion callback has run.
struct CallState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  Ctx::Registration cancel;
};

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

grpc::ByteBuffer Serialize(const google::protobuf::Message& message) {
  std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool Parse(const grpc::ByteBuffer& buffer, google::protobuf::Message& message) {
  grpc::Slice slice;
  if (!buffer.DumpToSingleSlice(&slice).ok()) return false;
  return message.ParseFromArray(slice.begin(), static_cast<int>(slice.size()));
}

asio::awaitable<CallReply> UnaryCall(std::shared_ptr<grpc::Channel> channel, std::string method,
                                     grpc::ByteBuffer request, Metadata metadata,
                                     std::chrono::seconds timeout, Ctx ctx) {
  if (auto error = CtxError(ctx)) {
    const bool deadline = error->Is(ErrDeadlineExceeded());
    co_return CallReply{
        grpc::Status(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                     error->Text()),
        {}};
  }
  auto state = std::make_shared<CallState>();
  state->request = std::move(request);
  for (auto& [key, value] : metadata) state->context.AddMetadata(key, value);
  auto remaining = std::chrono::steady_clock::duration(timeout);
  if (auto left = ctx.Remaining(); left && *left < remaining) remaining = *left;
  state->context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));

  // Registered before the start: gRPC applies a cancellation that comes first when the call starts.
  std::weak_ptr<CallState> weak = state;
  state->cancel = ctx.OnCancel([weak] {
    if (auto call = weak.lock()) call->context.TryCancel();
  });

  auto executor = co_await asio::this_coro::executor;
  // The initiation owns copies of what it uses: the coroutine may resume (and end) on another
  // thread before the initiation returns.
  // Named before the co_await: GCC 12 destroys an owning closure temporary written inside a
  // co_await expression twice.
  auto initiate = [state, channel, method, executor](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    grpc::GenericStub stub(channel);
    stub.UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                   [shared, executor, state](grpc::Status status) {
                     asio::post(executor, [shared, status = std::move(status)]() mutable {
                       std::move (*shared)(std::move(status));
                     });
                   });
  };
  auto status = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
      std::move(initiate), asio::use_awaitable);
  co_return CallReply{std::move(status), std::move(state->response)};
}

}  // namespace zolvex::platform
