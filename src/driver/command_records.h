#pragma once

// What a command, a tag write or a batch attempt leaves behind: the instruct with its relation to
// the serial number, the status line that ends it, and the platform's operation-log entry.
//
// The instruct and its relation are written in the caller's Ctx before the driver is asked; the
// status line is written at the end under a Ctx of its own (the service's root), so a request that
// was cancelled or timed out still records its outcome. With Service.CloseDriverInstruct none of
// the three is written. The operation-log entry goes to the platform unless
// Service.CloseLogWithService is on and a service triggered the command.
//
// The rows go through the store's group writer: the records of concurrent commands share
// transactions and commits (store/group_writer.h), the instruct and its relation always in one.
//
// Thread-safe; keeps no state of its own. The writer and the platform client outlive it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "common/time_text.h"

namespace zolvex::store {
class GroupWriter;
}  // namespace zolvex::store
namespace zolvex::platform {
class Client;
}

namespace zolvex::driver {

inline constexpr int kCodeInstructStore = 130010032;  // the instruct could not be stored
inline constexpr int kCodeRelationStore = 130010033;  // the relation could not be stored
inline constexpr int kCodeLogWrite = 130010044;       // the platform log entry was refused

// The type of the status lines this service writes.
inline constexpr const char* kServiceLineType = "驱动管理";

struct RecordOptions {
  bool close_driver_instruct = false;   // Service.CloseDriverInstruct
  bool close_log_with_service = false;  // Service.CloseLogWithService
};

// The instruct of one attempt, as the listing shows it.
struct InstructRecord {
  std::string user;        // user id
  std::string table;       // table id
  nlohmann::json devices;  // [{"id": device id}, ...]
  nlohmann::json command;  // the request's command (null: none)
  nlohmann::json tag;      // the request's tag write (null: none)
  TimePoint time;
};

// The status line of one attempt: "失败" until Succeed.
struct StatusLine {
  std::string serial;
  std::string status = "失败";
  std::string desc;
  void Succeed(std::string text) {
    status = "成功";
    desc = std::move(text);
  }
};

class CommandRecords {
 public:
  CommandRecords(store::GroupWriter& writer, platform::Client& platform, RecordOptions options,
                 Ctx background);

  // Whether attempts write instructs, relations and status lines.
  bool Recording() const { return !options_.close_driver_instruct; }

  // Stores the instruct under a new id (failure wrapped with 130010032) and its relation to
  // `serial` (130010033). Does nothing when not Recording.
  boost::asio::awaitable<Status> Open(Ctx ctx, std::string project, InstructRecord instruct,
                                      std::string serial);

  // Stores the attempt's status line: a failed `outcome` puts its text in desc; the time is now.
  // Written under the background Ctx; a failure is only logged ("保存指令日志错误, <error>").
  // Does nothing when not Recording.
  boost::asio::awaitable<void> Close(const Ctx& ctx, std::string project, StatusLine line,
                                     const Error* failure);

  // Sends the operation-log entry (`writeLog`): skipped with a debug line when
  // CloseLogWithService is on and `trigger_type` is "service"; a refusal is wrapped with 130010044.
  boost::asio::awaitable<Status> WriteLog(Ctx ctx, std::string trigger_type, std::string project,
                                          nlohmann::json entry);

  // Sends an entry regardless of CloseLogWithService; a failure is returned as it is.
  boost::asio::awaitable<Status> SendLog(Ctx ctx, std::string project, nlohmann::json entry);

  const Ctx& Background() const { return background_; }

 private:
  store::GroupWriter& writer_;
  platform::Client& platform_;
  RecordOptions options_;
  Ctx background_;
};

// The outcome texts of an operation-log entry's "message".
std::string FailureMessage(const Error& failure);
std::string SuccessMessage(const nlohmann::json& params_as_received);

}  // namespace zolvex::driver
