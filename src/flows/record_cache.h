#pragma once

// TableDataCache: the table records (devices) that the flow triggers read, looked up in three
// places, nearest first:
//   1. an in-process cache under "<project>:<table>:<record>", entries kept `ttl` (60 s);
//   2. the Redis hash "<project>:<table>", field the record id, holding the record as JSON;
//   3. the platform's record read (GetTableData), whose answer is written back into that hash.
// The in-process cache holds at most `max_entries` records: a store beyond that first sweeps the
// expired ones and, when the cache is still full, is not kept (the record is still answered).
//
// Errors (plain): "查询内存数据库错误,<cause>" (a Redis failure other than a missing field),
// "查询接口错误,<cause>" (the platform read), "更新内存数据库错误,更新缓存数据错误, <cause>" or
// "更新内存数据库错误,保存数据未成功" (the write-back), "解序列化工作表记录错误,<cause>" (a cached
// or answered record that is not a JSON object).
//
// Thread-safe; shared by every trigger. The Redis client, the blocking pool and the platform
// client outlive the cache.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "common/expiring_cache.h"

namespace zolvex {
class BlockingPool;
}
namespace zolvex::redis {
class Client;
}
namespace zolvex::platform {
class Client;
}

namespace zolvex::flows {

namespace asio = boost::asio;

struct RecordCacheOptions {
  std::chrono::steady_clock::duration ttl = std::chrono::seconds(60);
  std::size_t max_entries = 10'000;
  // The in-process cache's clock; steady_clock::now when empty (tests inject their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class TableDataCache {
 public:
  TableDataCache(redis::Client& redis, BlockingPool& pool, platform::Client& platform,
                 RecordCacheOptions options = {});

  // The record `id` of table `table` in `project`, as a JSON object.
  boost::asio::awaitable<Result<nlohmann::json>> Get(Ctx ctx, std::string project,
                                                     std::string table, std::string id);

  // Records held in process now (expired ones excluded).
  std::size_t Size() const { return memory_.Len(); }

 private:
  redis::Client& redis_;
  BlockingPool& pool_;
  platform::Client& platform_;
  const std::size_t max_entries_;
  ExpiringCache<std::string, std::shared_ptr<const nlohmann::json>> memory_;
};

}  // namespace zolvex::flows
