#pragma once

// The record models of issued commands ("driver_instruct") and of their status lines
// ("driver_instruct_log"), the latter also keeping the relations from instruct ids to serial
// numbers ("driver_instruct_relations").

#include "records/driver_instruct.h"
#include "records/record_model.h"

namespace zolvex::instructs {

namespace asio = boost::asio;

inline constexpr int kCodeInstructEmpty = 130040008;
inline constexpr int kCodeInstructTimeFilter = 130040009;
inline constexpr int kCodeLogEmpty = 130050008;
inline constexpr int kCodeLogTimeFilter = 130050009;
inline constexpr int kCodeRelationEmpty = 130050010;

class DriverInstructModel : public records::RecordModel<records::DriverInstruct> {
 public:
  explicit DriverInstructModel(store::Client& store);
};

class DriverInstructLogModel : public records::RecordModel<records::DriverInstructLog> {
 public:
  explicit DriverInstructLogModel(store::Client& store);

  // Stores a relation (nullptr: 130050010 "关系数据为空"); an empty id becomes a new ObjectId,
  // written back into `relation`, which must outlive the call.
  asio::awaitable<Status> CreateInstructLogRelation(Ctx ctx, std::string project,
                                                    records::DriverInstructRelation* relation);
  // The matching relations; an option without "project" reads every column.
  asio::awaitable<Result<records::Page<records::DriverInstructRelation>>> QueryRelations(
      Ctx ctx, std::string project, store::QueryOption option);
};

}  // namespace zolvex::instructs
