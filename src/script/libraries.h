#pragma once

// The libraries offered to scripts: the bundles built into the binary, made into engine strings
// once (shared read-only by every interpreter), and the prelude that makes each library's globals
// load it on first use. Internal to the script module.

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zolvex::script {

class Libraries {
 public:
  // Makes the engine strings and checks that every bundle compiles ("compile %s err,%s").
  static Result<std::shared_ptr<const Libraries>> Load();
  ~Libraries();
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;

  // Installs the lazy globals of every library into the interpreter whose global object is
  // `global`. An error with the engine's text when the prelude fails.
  Status Install(JSGlobalContextRef ctx) const;

  struct Library {
    std::string key;   // "lodash", "crypto-js"...: also its name for `require`
    std::string file;  // "packages/lodash.js"
    JSStringRef source = nullptr;
    JSStringRef url = nullptr;
  };
  const std::vector<Library>& All() const { return libraries_; }

 private:
  Libraries() = default;
  static JSValueRef LoadCallback(JSContextRef ctx, JSObjectRef function, JSObjectRef self,
                                 size_t argc, const JSValueRef argv[], JSValueRef* exception);

  std::vector<Library> libraries_;
  JSStringRef prelude_ = nullptr;
  JSStringRef prelude_url_ = nullptr;
};

}  // namespace zolvex::script
