#include "driver/command_records.h"

#include <chrono>

#include "common/ids.h"
#include "common/json.h"
#include "log/log.h"
#include "platform/client.h"
#include "records/descriptors.h"
#include "records/driver_instruct.h"
#include "store/group_writer.h"

namespace zolvex::driver {

namespace {

store::Timestamp Seconds(TimePoint time) { return std::chrono::floor<std::chrono::seconds>(time); }

// The instruct's stored form: ids and JSON texts, as the instruct listing reads them back.
Result<records::DriverInstruct> ToEntity(const InstructRecord& instruct) {
  records::DriverInstruct entity;
  entity.id = NewObjectId();
  entity.user = instruct.user;
  entity.table = instruct.table;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& device : instruct.devices) ids.push_back(device.value("id", std::string()));
  auto table_data = EncodeJson(ids);
  if (!table_data) return Fail(std::move(table_data.error()));
  entity.table_data = std::move(*table_data);
  if (!instruct.command.is_null()) {
    auto command = EncodeJson(instruct.command);
    if (!command) return Fail(std::move(command.error()));
    entity.command = std::move(*command);
  }
  if (!instruct.tag.is_null()) {
    auto tag = EncodeJson(instruct.tag);
    if (!tag) return Fail(std::move(tag.error()));
    entity.tag = std::move(*tag);
  }
  entity.time = Seconds(instruct.time);
  return entity;
}

}  // namespace

CommandRecords::CommandRecords(store::GroupWriter& writer, platform::Client& platform,
                               RecordOptions options, Ctx background)
    : writer_(writer), platform_(platform), options_(options), background_(std::move(background)) {}

boost::asio::awaitable<Status> CommandRecords::Open(Ctx ctx, std::string project,
                                                    InstructRecord instruct, std::string serial) {
  if (!Recording()) co_return Status{};
  auto entity = ToEntity(instruct);
  if (!entity) co_return Fail(WrapWithCode(entity.error(), kCodeInstructStore));
  records::DriverInstructRelation relation{
      .id = NewObjectId(), .instruct_id = entity->id, .serial_no = std::move(serial)};
  std::vector<store::TableRow> rows;
  rows.push_back({&records::DriverInstructTable(), entity->ToRow()});
  rows.push_back({&records::DriverInstructRelationTable(), relation.ToRow()});
  std::size_t failed_row = 0;
  Status stored =
      co_await writer_.Insert(std::move(ctx), std::move(project), std::move(rows), &failed_row);
  if (!stored) {
    co_return Fail(
        WrapWithCode(stored.error(), failed_row == 0 ? kCodeInstructStore : kCodeRelationStore));
  }
  co_return Status{};
}

boost::asio::awaitable<void> CommandRecords::Close(const Ctx& ctx, std::string project,
                                                   StatusLine line, const Error* failure) {
  if (!Recording()) co_return;
  records::DriverInstructLog entity;
  entity.id = NewObjectId();
  entity.type = kServiceLineType;
  entity.serial_no = std::move(line.serial);
  entity.status = std::move(line.status);
  entity.desc = failure != nullptr ? failure->Text() : std::move(line.desc);
  entity.time = Seconds(std::chrono::system_clock::now());
  // Not the caller's Ctx: a cancelled request still records how it ended.
  std::vector<store::TableRow> rows;
  rows.push_back({&records::DriverInstructLogTable(), entity.ToRow()});
  Status stored = co_await writer_.Insert(background_, std::move(project), std::move(rows));
  if (!stored) log::Error(ctx, "保存指令日志错误, {}", stored.error().Text());
}

boost::asio::awaitable<Status> CommandRecords::WriteLog(Ctx ctx, std::string trigger_type,
                                                        std::string project, nlohmann::json entry) {
  if (options_.close_log_with_service && trigger_type == "service") {
    log::Debug(ctx, "关闭服务调用的日志报错,不保存指令日志");
    co_return Status{};
  }
  Status sent = co_await platform_.CreateLog(std::move(ctx), std::move(project), std::move(entry));
  if (!sent) co_return Fail(WrapWithCode(sent.error(), kCodeLogWrite));
  co_return Status{};
}

boost::asio::awaitable<Status> CommandRecords::SendLog(Ctx ctx, std::string project,
                                                       nlohmann::json entry) {
  co_return co_await platform_.CreateLog(std::move(ctx), std::move(project), std::move(entry));
}

std::string FailureMessage(const Error& failure) {
  return fmt::format("<span style=\"color: red\">{}</span>", failure.Text());
}

std::string SuccessMessage(const nlohmann::json& params_as_received) {
  std::string shown = params_as_received.is_null() ? "{}" : params_as_received.dump();
  return fmt::format("<span style=\"color: green\">指令执行成功，下发指令前值为:{}</span>", shown);
}

}  // namespace zolvex::driver
