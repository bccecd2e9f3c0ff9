#pragma once

// A file built into the binary: cmake/EmbedFiles.cmake generates the source that defines the list
// of the scripts' libraries from the bundles made at build time.

#include <span>
#include <string_view>

namespace zolvex::script {

struct EmbeddedFile {
  std::string_view name;  // e.g. "packages/lodash.js"
  std::string_view data;  // its bytes, valid for the whole run
};

// The bundled libraries, in the order an interpreter would evaluate them all.
std::span<const EmbeddedFile> LibraryFiles();

}  // namespace zolvex::script
