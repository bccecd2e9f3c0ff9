#pragma once

// A file built into the binary: cmake/EmbedFiles.cmake generates the source that defines a list of
// them from files on disk at build time.

#include <string_view>

namespace zolvex::http {

struct EmbeddedFile {
  std::string_view name;  // the file's name as served, e.g. "swagger-ui.css"
  std::string_view data;  // its bytes, valid for the whole run
};

}  // namespace zolvex::http
