/*
 * Runs one unary gRPC call on raw byte buffers and lets a coroutine await it. UnaryCall puts
 * everything gRPC needs into a shared state, ties the caller's Ctx to it, starts the call and
 * waits on a OneShot that the completion callback sets. Failures, including a Ctx that ends first,
 * come back as the status in CallReply. Serialize and Parse convert messages on either side of the
 * call, and StatusText renders a failed status.
 */
#include "platform/call.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <boost/asio/this_coro.hpp>

#include "common/ctx_error.h"
#include "common/oneshot.h"

namespace zolvex::platform {
namespace {

namespace asio = boost::asio;

// What one call owns until its completion callback has run.
struct CallState {
  // gRPC works on pointers to the context and both buffers until the callback runs, which can be
  // after the awaiting coroutine has ended; they therefore live in shared state and not in its
  // frame.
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
    // Codes outside the standard set read the same as UNKNOWN.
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
  // The slice copies the bytes, so the buffer does not depend on the local string.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool Parse(const grpc::ByteBuffer& buffer, google::protobuf::Message& message) {
  grpc::Slice slice;
  // A received buffer may consist of several slices, while ParseFromArray needs contiguous memory.
  // A buffer that was never filled fails here.
  if (!buffer.DumpToSingleSlice(&slice).ok()) return false;
  return message.ParseFromArray(slice.begin(), static_cast<int>(slice.size()));
}

asio::awaitable<CallReply> UnaryCall(std::shared_ptr<grpc::Channel> channel, std::string method,
                                     grpc::ByteBuffer request, Metadata metadata,
                                     std::chrono::seconds timeout, Ctx ctx) {
  // A Ctx that is already over gets its answer without starting a call, in the same form as a
  // failure from gRPC.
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
  // Takes the earlier end: with a timeout of 30 s and 4 s left in the Ctx, the deadline is 4 s
  // from now.
  if (auto left = ctx.Remaining(); left && *left < remaining) remaining = *left;
  state->context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));

  // Registered before the start: gRPC applies a cancellation that comes first when the call starts.
  std::weak_ptr<CallState> weak = state;
  // The registration is itself part of the state, so a strong pointer here could keep the state
  // alive through itself.
  state->cancel = ctx.OnCancel([weak] {
    if (auto call = weak.lock()) call->context.TryCancel();
  });

  // The callback keeps the call's state: it may run after a done ctx has ended the wait below.
  OneShot<grpc::Status> done;
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                 [done, state](grpc::Status status) { done.Set(std::move(status)); });
  auto ended = co_await done.Wait(ctx);
  if (!ended) {
    // The ctx ended first; its cancellation has cancelled the call, which ends on its own.
    const bool deadline = ended.error().Is(ErrDeadlineExceeded());
    // The response stays empty because gRPC may still be using state->response.
    co_return CallReply{
        grpc::Status(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                     ended.error().Text()),
        {}};
  }
  grpc::Status status = std::move(*ended);
  // The callback has delivered the status, so gRPC is done with the response and it can be moved
  // out.
  co_return CallReply{std::move(status), std::move(state->response)};
}

}  // namespace zolvex::platform
