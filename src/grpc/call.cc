/*
 * Wraps middlewares so that chosen methods bypass them, and carries a gRPC status code inside an
 * ordinary error. The code travels in the error's data under one key, which the writing and the
 * reading function must share.
 */
#include "grpc/call.h"

#include <nlohmann/json.hpp>

namespace zolvex::grpcsrv {
namespace {

// The key under which StatusError keeps the code in the error's data. A plain error never reaches
// the localisation that reads data as template fields, so the slot is free for this.
constexpr std::string_view kStatusCodeKey = "grpcStatusCode";

class SkippableMiddleware final : public UnaryMiddleware {
 public:
  SkippableMiddleware(std::shared_ptr<UnaryMiddleware> inner, std::vector<Skipper> skippers)
      : inner_(std::move(inner)), skippers_(std::move(skippers)) {}

  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    // The first matching skipper settles it. With no skippers, `inner_` handles the call.
    for (const Skipper& skip : skippers_) {
      if (skip(call.method)) co_return co_await next(std::move(ctx), call);
    }
    co_return co_await inner_->Handle(std::move(ctx), call, next);
  }

 private:
  std::shared_ptr<UnaryMiddleware> inner_;
  std::vector<Skipper> skippers_;
};

}  // namespace

// The view points into `metadata` and is valid only while that entry exists. An absent key gives
// nullopt, which differs from a key with an empty value.
std::optional<std::string_view> FirstValue(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return std::string_view(it->second);
}

Skipper AllowOperationSkipper(std::vector<std::string> prefixes) {
  // The closure owns its prefixes. An empty list skips nothing, while an empty prefix would skip
  // every method.
  return [prefixes = std::move(prefixes)](std::string_view method) {
    for (const std::string& prefix : prefixes) {
      if (method.starts_with(prefix)) return true;
    }
    return false;
  };
}

std::shared_ptr<UnaryMiddleware> Skippable(std::shared_ptr<UnaryMiddleware> middleware,
                                           std::vector<Skipper> skippers) {
  return std::make_shared<SkippableMiddleware>(std::move(middleware), std::move(skippers));
}

Error StatusError(int code, std::string text) {
  auto data = std::make_shared<const nlohmann::json>(
      nlohmann::json::object({{std::string(kStatusCodeKey), code}}));
  return Error(Error::Parts{.message = std::move(text), .data = std::move(data)});
}

std::optional<int> StatusCodeOf(const Error& error) {
  // An error that wraps one from StatusError is not plain, so the inner code is not reported.
  if (!error.IsPlain()) return std::nullopt;
  const nlohmann::json& data = error.Data();
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(kStatusCodeKey);
  // The type check comes before get<int>(), which throws on a value that is not a number.
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

}  // namespace zolvex::grpcsrv
