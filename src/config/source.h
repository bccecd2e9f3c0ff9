#pragma once

// The sources of the settings tree. Each reads into one map; LoadSources merges the maps of several
// sources, later ones winning key by key (tree.h), and resolves the ENC(...)/AES(...) values
// (secrets.h).
//
// Sources are used on the start-up thread only.

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::etcd {
class Client;
}

namespace zolvex::config {

class Source {
 public:
  virtual ~Source() = default;
  // The source's settings as a map; documents within one source merge in name order.
  virtual Result<nlohmann::json> Load() = 0;
  // Releases what the source holds; called once after loading, whatever the outcome.
  virtual Status Close() { return {}; }
};

// A file, decoded by its extension; or a directory, whose files (not its subdirectories, not names
// beginning with ".") are read in name order.
std::unique_ptr<Source> NewFileSource(std::filesystem::path path);

// Environment variables set keys in two spellings: "A.B.C=text" sets the key path A -> B -> C to
// the text, and so does "ZOLVEX_A__B__C=text" (parts joined by "__" after kEnvPrefix, for shells
// that drop names with dots); where both name one key the dotted one wins. Names of a single part
// are not read: the top-level keys are sections, which a single text cannot fill, so a variable
// such as APP=web could only break them. The key variable of AES values is never read either.
inline constexpr std::string_view kEnvPrefix = "ZOLVEX_";
std::unique_ptr<Source> NewEnvSource();  // the process environment
// The same over given "NAME=VALUE" entries.
std::unique_ptr<Source> NewEnvSource(std::vector<std::string> entries);

// Every etcd key beginning with `prefix` is one document, decoded by its key's extension; keys
// merge in key order. Fails at once for an empty prefix (which would read the whole key space).
// `client` must outlive the source; every read is bounded by `ctx`.
Result<std::unique_ptr<Source>> NewEtcdSource(etcd::Client& client, std::string prefix, Ctx ctx);

// Loads `sources` in order into one map (later sources win) and resolves the wrapped values with
// the key from kKeyVariable.
Result<nlohmann::json> LoadSources(const std::vector<std::unique_ptr<Source>>& sources);

}  // namespace zolvex::config
