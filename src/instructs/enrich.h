#pragma once

// The enrichment of a page of instructs, live or archived: each instruct with its user (id and
// name), its full table record, its device records (id and name, in the order of its ids) and its
// status lines (per serial number in relation order, each group in time order).
//
// Threading: a coroutine on the caller's executor; the page belongs to the caller.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "records/driver_instruct.h"
#include "records/record_model.h"

namespace zolvex::platform {
class Client;
}

namespace zolvex::instructs {

namespace asio = boost::asio;

inline constexpr int kCodeUser = 130040016;
// A listing's "time" operator text that is no local date-time (the live and the archived listing).
inline constexpr int kCodeListingTimeFilter = 130040017;

// Where the relations and status lines of the page are read: the live tables or the archive.
struct StatusLineSource {
  template <class Record>
  using Reader = std::function<asio::awaitable<Result<records::Page<Record>>>(
      const Ctx&, const std::string& project, store::QueryOption)>;
  Reader<records::DriverInstructRelation> relations;
  Reader<records::DriverInstructLog> lines;
};

// The text "id" of a record object; empty when it has none.
std::string IdOf(const nlohmann::json& record);

// Fills in the page. A user lookup that fails fails it (130040016), as does a relation or status
// line read; a table or record lookup that fails is logged and leaves bare ids.
asio::awaitable<Status> EnrichInstructs(const Ctx& ctx, const std::string& project,
                                        platform::Client& platform, const StatusLineSource& source,
                                        std::vector<records::DriverInstructSchema>& items);

}  // namespace zolvex::instructs
