#pragma once

// FlowLibrary: what the command-flow and event-flow triggers share: the project's flows of a type
// (cached), the check whether a flow may run (marking an expired one invalid on the platform) and
// the start of a run in the flow engine.
//
// The flow lists are kept in process under "<project>:<type>" for `ttl` (60 s): a flow created or
// changed meanwhile is seen once the entry expires. At most `max_entries` lists are held; beyond
// that a list is answered but not kept.
//
// Thread-safe; shared by every trigger. The platform client outlives the library.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/expiring_cache.h"
#include "flows/flow.h"
#include "platform/data_client.h"

namespace zolvex::flows {

namespace asio = boost::asio;

struct FlowLibraryOptions {
  std::chrono::steady_clock::duration ttl = std::chrono::seconds(60);
  std::size_t max_entries = 1'000;
  // The wall clock of the start/end checks and the start time; system_clock::now when empty.
  std::function<TimePoint()> now;
  // The in-process cache's clock; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> cache_now;
};

using FlowList = std::shared_ptr<const std::vector<FlowSchema>>;

class FlowLibrary {
 public:
  explicit FlowLibrary(platform::Client& platform, FlowLibraryOptions options = {});

  // The project's flows of `type` ("指令事件", "驱动事件"), in the platform's order. Error:
  // "按类型查询流程错误,查询接口错误,<cause>".
  boost::asio::awaitable<Result<FlowList>> GetByType(Ctx ctx, std::string project,
                                                     std::string type);

  // Whether `flow` may run (CheckFlowFields). A flow past its end time is updated on the platform
  // with {"invalid": true} first ("失效流程 <id> 更新失败,<cause>" when that fails).
  boost::asio::awaitable<Status> CheckFlow(Ctx ctx, std::string project, const FlowSchema& flow);

  // Starts `flow` in the flow engine with the trigger data `data`. Errors: those of GetParams,
  // "流程触发失败:<cause>".
  boost::asio::awaitable<Status> StartFlow(Ctx ctx, std::string project, const FlowSchema& flow,
                                           std::string_view element_type, RunCaller caller,
                                           nlohmann::json data);

  TimePoint Now() const { return now_(); }
  platform::Client& Platform() { return platform_; }

 private:
  platform::Client& platform_;
  platform::DataAquisitionClient data_;
  const std::size_t max_entries_;
  std::function<TimePoint()> now_;
  ExpiringCache<std::string, FlowList> lists_;
};

}  // namespace zolvex::flows
