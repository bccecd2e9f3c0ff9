#pragma once

// Decoding a settings tree into the configuration record, and the record's printable form. Both go
// through the same per-struct field tables (record_codec.cc).

#include <nlohmann/json.hpp>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace zolvex::config {

// A fresh record (defaults from the member initialisers) filled from the map `tree`: keys matched
// to fields ignoring case, unknown keys ignored, values converted leniently (convert.h). The error
// names the key path and the value that does not fit.
Result<Config> DecodeConfig(const nlohmann::json& tree);
// The same for the platform client's section alone (for example App.API of a shared document).
Result<APIConfig> DecodeAPIConfig(const nlohmann::json& tree);

// The keys of `tree` no field of the record reads, in tree order.
std::vector<UnknownKey> FindUnknownKeys(const nlohmann::json& tree);

// The record in field order under the field names (the API section under its JSON names), with
// every secret-bearing value replaced by kSecretMask.
nlohmann::ordered_json EncodeMasked(const Config& config);

}  // namespace zolvex::config
