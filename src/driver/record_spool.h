#pragma once

// The record spool: status lines and operation-log entries that could not be stored before the
// service stopped, kept in a local file until the next start stores them. One JSON object a line:
//   {"kind":"line","project":p,"id":..,"type":..,"serialNo":..,"status":..,"desc":..,"time":<unix
//   s>}
//   {"kind":"log","project":p,"entry":{...the operation-log entry...}}
// Appends are flushed to the disk before they return. Lines that cannot be read are skipped (and
// counted), so one damaged line loses only itself.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "records/driver_instruct.h"

namespace zolvex::driver {

// A record of an attempt's ending that is still to be stored.
struct UnstoredRecord {
  enum class Kind { kStatusLine, kLogEntry };
  Kind kind = Kind::kStatusLine;
  std::string project;
  records::DriverInstructLog line;  // kStatusLine: the row, its id fixed
  nlohmann::json entry;             // kLogEntry: the operation-log entry
};

nlohmann::json ToSpoolLine(const UnstoredRecord& record);
Result<UnstoredRecord> FromSpoolLine(const nlohmann::json& line);

// Appends the records to the file (created when missing) and flushes it to the disk.
Status AppendToSpool(const std::filesystem::path& file, const std::vector<UnstoredRecord>& records);

struct SpoolContents {
  std::vector<UnstoredRecord> records;
  std::size_t skipped = 0;  // lines that could not be read
};
// Reads the file; a missing file is empty.
Result<SpoolContents> ReadSpool(const std::filesystem::path& file);

}  // namespace zolvex::driver
