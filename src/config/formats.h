#pragma once

// The document formats of configuration files and etcd documents: "json", "yaml" and "xml", chosen
// by the extension of the file name or etcd key. Every document decodes to a map (an empty document
// to an empty map).
//
//   json  as written (typed values)
//   yaml  every scalar is read as text (`Port: 8080` and `Port: "8080"` alike) and converted to the
//         field's type when the record is decoded; `~`, `null` and a missing value are null
//   xml   the root element's children are the top-level keys; an element with child elements is a
//         map, any other element its text (trimmed; CDATA kept as written); sibling elements of the
//         same name form a list; attributes are ignored

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::config {

// The extension of the last segment of a file name or etcd key, without the dot ("" when none).
std::string FormatOf(std::string_view name);

// Decodes `data` as `format`. Fails for an unknown format (naming it), for a document that does not
// parse (with the parser's message), and for a document whose top level is not a map.
Result<nlohmann::json> ParseDocument(std::string_view format, std::string_view data);

}  // namespace zolvex::config
