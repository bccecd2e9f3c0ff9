#pragma once

// The instruct business object: instruct records in their API form, one instruct with its table,
// first device record and user fetched from the platform, and the listing joined with users,
// table records and status lines.
//
// Threading: shared by every request; keeps no state of its own. Operations are coroutines that
// resume on the caller's executor. Errors are coded (status 400) unless said otherwise.

#include <cstdint>
#include <string>
#include <vector>

#include "instructs/enrich.h"
#include "instructs/instruct_model.h"
#include "records/driver_instruct.h"

namespace zolvex::platform {
class Client;
}

namespace zolvex::instructs {

inline constexpr int kCodeGetTable = 130040013;
inline constexpr int kCodeGetTableData = 130040014;
inline constexpr int kCodeNoTableForData = 130040015;

struct InstructListing {
  std::int64_t count = 0;  // as the store counts it (withCount / withoutBody), else 0
  std::vector<records::DriverInstructSchema> items;
};

class DriverInstruct {
 public:
  // Every argument outlives the object.
  DriverInstruct(DriverInstructModel& instructs, DriverInstructLogModel& logs,
                 platform::Client& platform);

  // Stores the instruct and returns its id (the schema's, or a new one when it has none).
  asio::awaitable<Result<std::string>> Create(Ctx ctx, std::string project,
                                              records::DriverInstructSchema schema);
  // Writes the schema's set fields to the instruct `id`.
  asio::awaitable<Status> Update(Ctx ctx, std::string project, std::string id,
                                 records::DriverInstructSchema schema);
  // Writes every field to the instruct `id`, inserting it when there is none.
  asio::awaitable<Status> Replace(Ctx ctx, std::string project, std::string id,
                                  records::DriverInstructSchema schema);
  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id);

  // The instruct with its full table record (130040013 when the platform cannot give it), its
  // first device record in place of the first "tableData" element (130040014; 130040015 when the
  // instruct names records but no table) and its full user (130040016). No status lines. An
  // unknown id answers an instruct without fields ("table": null).
  asio::awaitable<Result<records::DriverInstructSchema>> Get(Ctx ctx, std::string project,
                                                             std::string id);

  // The page of instructs enriched (instructs/enrich.h) from the live tables. Filters: "time"
  // operator texts must be "YYYY-MM-DD HH:MM:SS" (130040017); "tableData"/"tableDataId" match
  // instructs whose record list contains the text.
  asio::awaitable<Result<InstructListing>> Query(Ctx ctx, std::string project,
                                                 store::QueryOption option);

 private:
  DriverInstructModel& instructs_;
  platform::Client& platform_;
  StatusLineSource lines_;  // the live relations and status lines
};

}  // namespace zolvex::instructs
