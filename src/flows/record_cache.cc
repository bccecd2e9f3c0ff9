/*
 * Looks a record up in process memory, then in Redis, then on the platform, stopping at the first
 * place that has it. Text from Redis and text from the platform go through the same decoding, so a
 * caller gets a JSON object or an error whichever of the two answered. A failed step ends the
 * lookup with its own error prefix and does not fall through to the next place.
 */
#include "flows/record_cache.h"

#include "common/json.h"
#include "platform/client.h"
#include "redis/async.h"

namespace zolvex::flows {
namespace {

using nlohmann::json;

// Valid JSON is not enough: "[1]" parses but is refused by the object check, with "array" named in
// the error.
Result<json> DecodeRecord(std::string_view text) {
  auto value = ParseJson(text);
  if (!value) return Fail(Errorf("解序列化工作表记录错误,{}", value.error().Text()));
  if (!value->is_object()) {
    return Fail(Errorf("解序列化工作表记录错误,json: cannot unmarshal {} into a record",
                       value->type_name()));
  }
  return std::move(*value);
}

}  // namespace

TableDataCache::TableDataCache(redis::Client& redis, BlockingPool& pool, platform::Client& platform,
                               RecordCacheOptions options)
    : redis_(redis),
      pool_(pool),
      platform_(platform),
      max_entries_(options.max_entries),
      memory_({.default_ttl = options.ttl, .now = std::move(options.now)}) {}

asio::awaitable<Result<json>> TableDataCache::Get(Ctx ctx, std::string project, std::string table,
                                                  std::string id) {
  const std::string key = project + ":" + table + ":" + id;
  // The first dereference opens the lookup result, the second the shared pointer, so the caller
  // receives its own copy of the record.
  if (auto held = memory_.Get(key)) co_return **held;

  const std::string hash = project + ":" + table;
  std::vector<std::string> read = {"HGET", hash, id};
  auto cached = co_await redis::AsyncCommand(pool_, redis_, ctx, std::move(read));
  if (!cached) co_return Fail(Errorf("查询内存数据库错误,{}", cached.error().Text()));

  std::string text;
  // A reply that is not a string, such as the nil for an absent field, means Redis holds no
  // record.
  if (cached->type == redis::Reply::Type::kString) {
    text = std::move(cached->str);
  } else {
    auto answered = co_await platform_.GetTableData(ctx, project, table, id);
    if (!answered) co_return Fail(Errorf("查询接口错误,{}", answered.error().Text()));
    text = std::move(*answered);
    // `text` is copied into the command, not moved, because it is decoded further down.
    std::vector<std::string> write = {"HSET", hash, id, text};
    auto written = co_await redis::AsyncCommand(pool_, redis_, ctx, std::move(write));
    if (!written) {
      co_return Fail(Errorf("更新内存数据库错误,更新缓存数据错误, {}", written.error().Text()));
    }
    // HSET answers how many fields were new; 0 only says a concurrent reader wrote it first, so
    // just a reply that is no count at all means nothing was written.
    if (written->type != redis::Reply::Type::kInteger) {
      co_return Fail(Error("更新内存数据库错误,保存数据未成功"));
    }
  }

  auto record = DecodeRecord(text);
  if (!record) co_return Fail(std::move(record.error()));
  // The cache holds a pointer to a const record, so storing it copies the pointer and no reader
  // can alter the shared value.
  auto shared = std::make_shared<const json>(std::move(*record));
  if (memory_.Len() >= max_entries_) memory_.Sweep();
  if (memory_.Len() < max_entries_) memory_.Set(key, shared);
  co_return *shared;
}

}  // namespace zolvex::flows
