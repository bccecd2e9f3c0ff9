/*
 * Turns records into JSON lines and back, and moves them to and from an append-only file.
 * Appending encodes the whole batch, then writes and syncs it; reading decodes line by line and
 * counts what it cannot use. ToSpoolLine and FromSpoolLine must agree on keys and value types, or
 * the reader would skip the records.
 */
#include "driver/record_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/json.h"

namespace zolvex::driver {

using nlohmann::json;

json ToSpoolLine(const UnstoredRecord& record) {
  if (record.kind == UnstoredRecord::Kind::kLogEntry) {
    return json{{"kind", "log"}, {"project", record.project}, {"entry", record.entry}};
  }
  const auto& line = record.line;
  // The reader insists on an integer "time", so a row without one is written as 0.
  const std::int64_t time = line.time ? line.time->time_since_epoch().count() : 0;
  return json{{"kind", "line"},
              {"project", record.project},
              {"id", line.id},
              {"type", line.type},
              {"serialNo", line.serial_no},
              {"status", line.status},
              {"desc", line.desc},
              {"time", time}};
}

Result<UnstoredRecord> FromSpoolLine(const json& line) {
  if (!line.is_object()) return Fail(Error("a spool line is not a JSON object"));
  // Checks presence and type before get, so a bad line ends in an error result and not in a JSON
  // exception.
  auto text = [&line](const char* key) -> Result<std::string> {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string()) {
      return Fail(Error(fmt::format("a spool line lacks the text \"{}\"", key)));
    }
    return it->get<std::string>();
  };
  auto kind = text("kind");
  if (!kind) return Fail(std::move(kind.error()));
  auto project = text("project");
  if (!project) return Fail(std::move(project.error()));
  UnstoredRecord record;
  record.project = std::move(*project);
  if (*kind == "log") {
    auto entry = line.find("entry");
    if (entry == line.end() || !entry->is_object()) {
      return Fail(Error("a spool line lacks the object \"entry\""));
    }
    record.kind = UnstoredRecord::Kind::kLogEntry;
    record.entry = *entry;
    return record;
  }
  if (*kind != "line") return Fail(Error(fmt::format("unknown spool line kind \"{}\"", *kind)));
  record.kind = UnstoredRecord::Kind::kStatusLine;
  // Pairs each key with the field it fills. All five must be present as text, though an empty text
  // passes.
  for (auto [key, field] :
       {std::pair{"id", &record.line.id}, std::pair{"type", &record.line.type},
        std::pair{"serialNo", &record.line.serial_no}, std::pair{"status", &record.line.status},
        std::pair{"desc", &record.line.desc}}) {
    auto value = text(key);
    if (!value) return Fail(std::move(value.error()));
    *field = std::move(*value);
  }
  auto time = line.find("time");
  if (time == line.end() || !time->is_number_integer()) {
    return Fail(Error("a spool line lacks the integer \"time\""));
  }
  record.line.time = store::Timestamp(std::chrono::seconds(time->get<std::int64_t>()));
  return record;
}

Status AppendToSpool(const std::filesystem::path& file,
                     const std::vector<UnstoredRecord>& records) {
  // An empty batch returns before the file or its directory is created.
  if (records.empty()) return Status{};
  std::string text;
  // Encoding finishes before the file is opened, so one record that cannot be encoded leaves the
  // file as it was.
  for (const auto& record : records) {
    auto line = EncodeJson(ToSpoolLine(record));
    if (!line) return Fail(std::move(line.error()));
    text += *line;
    text += '\n';
  }
  // A failure to create the directory is not reported here; the open below then fails and gives
  // the reason.
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  // O_APPEND puts each write at the current end, after the earlier lines. The mode 0600 takes
  // effect only when this call creates the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(
        Error(fmt::format("打开记录暂存文件 {} 错误, {}", file.string(), std::strerror(errno))));
  }
  std::size_t written = 0;
  // write may accept only part of the text: if it takes 60 of 100 bytes, the next call starts at
  // byte 60 with the remaining 40. An interrupted call is repeated from the same place.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int failure = errno;
      ::close(fd);
      return Fail(
          Error(fmt::format("写记录暂存文件 {} 错误, {}", file.string(), std::strerror(failure))));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // Means something only when fsync failed, and has to be read before close can change it.
  const int failure = errno;
  ::close(fd);
  if (!synced) {
    return Fail(
        Error(fmt::format("写记录暂存文件 {} 错误, {}", file.string(), std::strerror(failure))));
  }
  return Status{};
}

Result<SpoolContents> ReadSpool(const std::filesystem::path& file) {
  SpoolContents contents;
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) return contents;
  std::ifstream in(file);
  if (!in) return Fail(Error(fmt::format("打开记录暂存文件 {} 错误", file.string())));
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty()) continue;
    auto parsed = ParseJson(text);
    // A parse failure is put into the same result type as a decoding failure, so the one check
    // below counts both.
    auto record = parsed ? FromSpoolLine(*parsed) : Result<UnstoredRecord>(Fail(parsed.error()));
    if (!record) {
      ++contents.skipped;
      continue;
    }
    contents.records.push_back(std::move(*record));
  }
  return contents;
}

}  // namespace zolvex::driver
