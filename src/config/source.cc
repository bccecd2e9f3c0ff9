/*
 * Collects settings from files, environment variables and etcd, each behind the same Load call
 * that returns one JSON map. LoadSources calls the sources in the order given, merges each map
 * over the previous ones and only then resolves the wrapped values. File and etcd documents pass
 * through ParseNamed, while environment entries are built into small nested maps. All of them
 * combine through MergeInto, so the order of merging decides which value wins. The first source
 * that fails ends the load with its error.
 */
#include "config/source.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>

#include "config/formats.h"
#include "config/secrets.h"
#include "config/tree.h"
#include "etcd/client.h"

// The null-terminated array of "NAME=VALUE" strings kept by the C library. It is declared outside
// the namespace because a declaration inside would name a different variable.
extern char** environ;

namespace zolvex::config {
namespace {

using nlohmann::json;

// The name does two jobs: it selects the format, and it prefixes a parse error so that the bad
// document can be found among many.
Result<json> ParseNamed(std::string_view name, std::string_view data) {
  auto tree = ParseDocument(FormatOf(name), data);
  if (!tree) return Fail(Errorf("{}: {}", name, tree.error()));
  return tree;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  // For a missing path exists() returns false without setting an error code, so the code is filled
  // in here to give the usual system message.
  if (!std::filesystem::exists(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return Fail(Errorf("open {}: {}", path.string(), ec.message()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: the file cannot be read", path.string()));
  std::ostringstream data;
  data << in.rdbuf();
  // An empty file sets the fail state on `data`, not on `in`, so it is no error here and reaches
  // the parser as empty text.
  if (in.bad()) return Fail(Errorf("read {}: input error", path.string()));
  return data.str();
}

class FileSource final : public Source {
 public:
  explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}

  Result<json> Load() override {
    // The error code given to directory_iterator covers only opening the directory. Stepping to
    // the next entry in the range loop throws instead, and this turns that into a returned error.
    try {
      return LoadPath();
    } catch (const std::filesystem::filesystem_error& e) {
      return Fail(Error(e.what()));
    }
  }

 private:
  Result<json> LoadPath() {
    std::error_code ec;
    bool directory = std::filesystem::is_directory(path_, ec);
    // A path that cannot be examined also counts as no directory, so ReadFile reports the problem.
    if (!directory) return LoadFile(path_);

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      // Kept apart from `ec`, which must still hold the result of opening the directory after the
      // loop. An entry whose type cannot be determined is kept as a file, so reading it brings up
      // any error.
      std::error_code type_ec;
      if (entry.is_directory(type_ec)) continue;
      files.push_back(entry.path());
    }
    if (ec) return Fail(Errorf("read directory {}: {}", path_.string(), ec.message()));
    // Directory order is unspecified; sorting makes the merge repeatable. Names compare as text,
    // so "10.json" comes before "9.json" and the latter wins.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    json tree = json::object();
    for (const auto& file : files) {
      auto document = LoadFile(file);
      if (!document) return document;
      MergeInto(tree, *document);
    }
    return tree;
  }

  static Result<json> LoadFile(const std::filesystem::path& file) {
    auto data = ReadFile(file);
    if (!data) return Fail(data.error());
    return ParseNamed(file.string(), *data);
  }

  std::filesystem::path path_;
};

class EnvSource final : public Source {
 public:
  explicit EnvSource(std::optional<std::vector<std::string>> entries)
      : entries_(std::move(entries)) {}

  Result<json> Load() override {
    // Views into entries_ or the process environment, valid for the length of this call; Add
    // copies the names and texts it puts into the tree.
    std::vector<std::string_view> entries;
    if (entries_) {
      entries.assign(entries_->begin(), entries_->end());
    } else {
      for (char** env = environ; env != nullptr && *env != nullptr; ++env) entries.push_back(*env);
    }
    // The conventional spelling first, so that a dotted variable of the same key wins.
    json tree = json::object();
    for (std::string_view entry : entries) Add(tree, entry, UnderscoreKey);
    for (std::string_view entry : entries) Add(tree, entry, DottedKey);
    return tree;
  }

 private:
  using KeyParts = std::vector<std::string_view>;

  static KeyParts Split(std::string_view name, std::string_view separator) {
    KeyParts parts;
    for (std::size_t start = 0;;) {
      auto at = name.find(separator, start);
      // For the last part `at` is npos, and substr cuts the oversized count to the end of the
      // name. A name without the separator gives one part.
      parts.push_back(name.substr(start, at - start));
      if (at == std::string_view::npos) break;
      start = at + separator.size();
    }
    return parts;
  }

  // "App.Server.HTTP.Port".
  static KeyParts DottedKey(std::string_view name) {
    if (name.find('.') == std::string_view::npos) return {};
    return Split(name, ".");
  }

  // "ZOLVEX_APP__SERVER__HTTP__PORT" (keys match without regard to case).
  static KeyParts UnderscoreKey(std::string_view name) {
    if (!name.starts_with(kEnvPrefix)) return {};
    name.remove_prefix(kEnvPrefix.size());
    if (name.find("__") == std::string_view::npos) return {};
    KeyParts parts = Split(name, "__");
    // "ZOLVEX_A____B" splits into "A", "" and "B" and is ignored as a whole. Single underscores
    // stay inside a part.
    for (std::string_view part : parts) {
      if (part.empty()) return {};
    }
    return parts;
  }

  // Names of one part are not read: the top-level keys are sections, which a single text cannot
  // fill, so a variable such as APP=web could only break them.
  static void Add(json& tree, std::string_view entry, KeyParts (*key)(std::string_view)) {
    // Only the first "=" separates, so "A.B=x=y" sets the text "x=y".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = entry.substr(0, eq);
    if (name == kKeyVariable) return;
    KeyParts parts = key(name);
    if (parts.size() < 2) return;
    // Build {"A": {"B": {"C": text}}} and merge it, so that spellings of one key meet.
    json value = std::string(entry.substr(eq + 1));
    // Wraps from the last part outwards: for "A.B.C=x" the value becomes {"C": "x"}, then {"B":
    // ...}, then {"A": ...}.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      json wrapped = json::object();
      wrapped[std::string(*it)] = std::move(value);
      value = std::move(wrapped);
    }
    MergeInto(tree, value);
  }

  std::optional<std::vector<std::string>> entries_;
};

class EtcdSource final : public Source {
 public:
  EtcdSource(etcd::Client& client, std::string prefix, Ctx ctx)
      : client_(client), prefix_(std::move(prefix)), ctx_(std::move(ctx)) {}

  Result<json> Load() override {
    auto kvs = client_.GetPrefix(ctx_, prefix_);
    if (!kvs) return Fail(kvs.error());
    json tree = json::object();
    for (const auto& kv : *kvs) {
      auto document = ParseNamed(kv.key, kv.value);
      if (!document) return document;
      MergeInto(tree, *document);
    }
    return tree;
  }

 private:
  // A reference, not owned: the client has to be alive whenever Load runs.
  etcd::Client& client_;
  std::string prefix_;
  Ctx ctx_;
};

// The view points at the environment's own storage, so it must be used before that variable
// changes. A variable set to nothing gives an empty key rather than nullopt, and then fails the
// length check instead of counting as unset.
std::optional<std::string_view> KeyFromEnvironment() {
  const char* key = std::getenv(std::string(kKeyVariable).c_str());
  if (key == nullptr) return std::nullopt;
  return std::string_view(key);
}

}  // namespace

std::unique_ptr<Source> NewFileSource(std::filesystem::path path) {
  return std::make_unique<FileSource>(std::move(path));
}

std::unique_ptr<Source> NewEnvSource() { return std::make_unique<EnvSource>(std::nullopt); }

std::unique_ptr<Source> NewEnvSource(std::vector<std::string> entries) {
  return std::make_unique<EnvSource>(std::move(entries));
}

Result<std::unique_ptr<Source>> NewEtcdSource(etcd::Client& client, std::string prefix, Ctx ctx) {
  if (prefix.empty()) {
    return Fail(Error("the etcd key prefix of the configuration documents is empty"));
  }
  return std::make_unique<EtcdSource>(client, std::move(prefix), std::move(ctx));
}

Result<json> LoadSources(const std::vector<std::unique_ptr<Source>>& sources) {
  json tree = json::object();
  for (const auto& source : sources) {
    auto loaded = source->Load();
    if (!loaded) return loaded;
    MergeInto(tree, *loaded);
  }
  // Resolving after the merge means that a wrapped value overridden by a later source is never
  // decrypted, so it cannot fail the load. A partly resolved tree is dropped on error.
  if (auto status = ResolveValues(tree, KeyFromEnvironment()); !status) {
    return Fail(status.error());
  }
  return tree;
}

}  // namespace zolvex::config
