/*
 * Gives interpreters their bundled libraries without evaluating them until a script uses one. Load
 * turns the embedded files into engine strings once and checks their syntax; Install then runs the
 * prelude in a context, handing it the global object and a `load` function. When a script first
 * reads a library's global or requires it, the prelude calls `load`, and LoadCallback evaluates
 * the matching source in that same context. The strings are shared by the contexts, while the
 * evaluated globals belong to each one separately.
 */
#include "script/libraries.h"

#include <fmt/format.h>

#include "script/embedded_file.h"
#include "script/js_value.h"

namespace zolvex::script {
namespace {

// Runs once in every new interpreter, called with the global object and `load` (evaluates one
// bundle at global scope). Each global a library declares, and each alias of it, starts as an
// accessor: the first read loads the library, which replaces the accessors by the library's own
// globals; a write before any read only stores the value. The bundles declare `bcd`, `Buffer` (an
// object whose `Buffer` member is the class), `lodash`, `cryptoJs`, `moment`, `xmljs`,
// `formulajsformulajs` and `iconvLite`. A library that uses another's global (xml-js uses Buffer)
// loads it the same way.
constexpr std::string_view kPrelude = R"js((function (g, load) {
  "use strict";
  var globals = {
    "bcd": ["bcd"],
    "buffer": ["Buffer"],
    "lodash": ["lodash", "_"],
    "crypto-js": ["cryptoJs", "CryptoJS"],
    "moment": ["moment"],
    "xml-js": ["xmljs", "xml2js", "xml2json", "js2xml", "json2xml"],
    "formulajs": ["formulajsformulajs", "formulajs"],
    "iconv-lite": ["iconvLite", "iconv"]
  };
  var modules = {};
  var aliases = {
    "bcd": function () { modules.bcd = g.bcd; },
    "buffer": function () { modules.buffer = g.Buffer; g.Buffer = g.Buffer.Buffer; },
    "lodash": function () { modules.lodash = g.lodash; g._ = g.lodash; },
    "crypto-js": function () { modules["crypto-js"] = g.cryptoJs; g.CryptoJS = g.cryptoJs; },
    "moment": function () { modules.moment = g.moment; },
    "xml-js": function () {
      var x = g.xmljs;
      modules["xml-js"] = x;
      g.xml2js = x.xml2js; g.xml2json = x.xml2json; g.js2xml = x.js2xml; g.json2xml = x.json2xml;
    },
    "formulajs": function () { modules.formulajs = g.formulajsformulajs; g.formulajs = g.formulajsformulajs; },
    "iconv-lite": function () { modules["iconv-lite"] = g.iconvLite; g.iconv = g.iconvLite; }
  };
  var getters = {};
  var loaded = {};
  function install(key) {
    if (loaded[key]) return;
    loaded[key] = true;
    globals[key].forEach(function (name) {
      var d = Object.getOwnPropertyDescriptor(g, name);
      if (d && d.get === getters[name]) delete g[name];
    });
    load(key);
    aliases[key]();
  }
  Object.keys(globals).forEach(function (key) {
    globals[key].forEach(function (name) {
      getters[name] = function () { install(key); return g[name]; };
      Object.defineProperty(g, name, {
        configurable: true,
        enumerable: false,
        get: getters[name],
        set: function (value) {
          Object.defineProperty(g, name,
              { value: value, writable: true, enumerable: true, configurable: true });
        }
      });
    });
  });
  var npmNames = {
    "bcd": "bcd", "buffer": "buffer", "lodash": "lodash", "crypto-js": "crypto-js",
    "moment": "moment", "xml-js": "xml-js", "@formulajs/formulajs": "formulajs",
    "iconv-lite": "iconv-lite"
  };
  Object.defineProperty(g, "require", {
    configurable: true, enumerable: false, writable: true,
    value: function require(name) {
      var key = Object.prototype.hasOwnProperty.call(npmNames, name) ? npmNames[name] : undefined;
      if (key === undefined) throw new Error("Cannot find module '" + name + "'");
      install(key);
      return modules[key];
    }
  });
}))js";

// The class of the `load` function handed to the prelude: callable, with the Libraries as its
// private data.
JSClassRef LoaderClass(JSObjectCallAsFunctionCallback call) {
  // Created on the first call and kept for the rest of the process, so `call` is read only that
  // once. Install, the one caller, passes the same callback each time.
  static JSClassRef cls = [call] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "load";
    definition.callAsFunction = call;
    return JSClassCreate(&definition);
  }();
  return cls;
}

}  // namespace

// Checks the syntax in a context of its own, so that a bundle that does not parse fails here and
// not at some script's first read of it. Nothing is evaluated, so an error a library throws while
// running is not found at this point.
Result<std::shared_ptr<const Libraries>> Libraries::Load() {
  std::shared_ptr<Libraries> libraries(new Libraries());
  JSContextGroupRef group = JSContextGroupCreate();
  JSGlobalContextRef ctx = JSGlobalContextCreateInGroup(group, nullptr);
  Status status;
  for (const EmbeddedFile& file : LibraryFiles()) {
    std::string_view stem = file.name;
    // "packages/lodash.js" loses 9 characters in front and 3 behind, leaving the key "lodash". A
    // name without a slash keeps its front, as npos + 1 is 0. The name must contain ".js", and the
    // key must equal the one the prelude passes to `load`.
    stem.remove_prefix(stem.rfind('/') + 1);
    stem.remove_suffix(stem.size() - stem.rfind(".js"));
    Library library{.key = std::string(stem), .file = std::string(file.name)};
    // Release hands the reference to the raw pointer in `library`; from then on ~Libraries is what
    // frees it.
    library.source = JsString(file.data).Release();
    library.url = JsString(file.name).Release();
    // Added before the check, so that the strings of a file that fails are released with the
    // others.
    libraries->libraries_.push_back(std::move(library));
    const Library& added = libraries->libraries_.back();
    JSValueRef exception = nullptr;
    if (!JSCheckScriptSyntax(ctx, added.source, added.url, 1, &exception)) {
      status = Fail(Errorf("compile {} err,{}", added.file, ValueText(ctx, exception)));
      break;
    }
  }
  libraries->prelude_ = JsString(kPrelude).Release();
  libraries->prelude_url_ = JsString("prelude.js").Release();
  // Skipped after a failed bundle, so that the first error is the one reported.
  if (status) {
    JSValueRef exception = nullptr;
    if (!JSCheckScriptSyntax(ctx, libraries->prelude_, libraries->prelude_url_, 1, &exception)) {
      status = Fail(Errorf("compile prelude.js err,{}", ValueText(ctx, exception)));
    }
  }
  // Released only now because ValueText needs the context to read an exception; `status` already
  // holds plain text, so it outlives both.
  JSGlobalContextRelease(ctx);
  JSContextGroupRelease(group);
  if (!status) return Fail(status.error());
  return libraries;
}

Libraries::~Libraries() {
  for (Library& library : libraries_) {
    JSStringRelease(library.source);
    JSStringRelease(library.url);
  }
  if (prelude_ != nullptr) JSStringRelease(prelude_);
  if (prelude_url_ != nullptr) JSStringRelease(prelude_url_);
}

// Evaluating the prelude changes nothing in the context yet: its text is a function expression in
// parentheses, whose value is that function. The accessors and `require` appear when it is called
// below.
Status Libraries::Install(JSGlobalContextRef ctx) const {
  JSValueRef exception = nullptr;
  JSValueRef prelude = JSEvaluateScript(ctx, prelude_, nullptr, prelude_url_, 1, &exception);
  if (exception != nullptr || prelude == nullptr || !JSValueIsObject(ctx, prelude)) {
    return Fail(Error(exception != nullptr ? ValueText(ctx, exception) : "prelude not a function"));
  }
  // The object carries a bare pointer to this Libraries and takes no share in its ownership, so
  // the Libraries must outlive every context it was installed in. The cast is there because
  // private data is a plain void*; LoadCallback casts it back to const.
  JSObjectRef load =
      JSObjectMake(ctx, LoaderClass(&Libraries::LoadCallback), const_cast<Libraries*>(this));
  JSValueRef args[] = {JSContextGetGlobalObject(ctx), load};
  JSObjectCallAsFunction(ctx, JSValueToObject(ctx, prelude, nullptr), nullptr, 2, args, &exception);
  if (exception != nullptr) return Fail(Error(ValueText(ctx, exception)));
  return {};
}

// A script's first read of `_` gets here through the accessor: install("lodash") marks the key as
// loaded, deletes the accessors of `lodash` and `_`, and calls `load("lodash")`. Once this
// returns, the prelude sets `_` from the new `lodash` and the read yields it.
JSValueRef Libraries::LoadCallback(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                                   const JSValueRef argv[], JSValueRef* exception) {
  const auto* self = static_cast<const Libraries*>(JSObjectGetPrivate(function));
  if (self == nullptr || argc < 1 || !JSValueIsString(ctx, argv[0])) {
    return Throw(ctx, exception, "load: a library name is needed");
  }
  JSStringRef name = JSValueToStringCopy(ctx, argv[0], nullptr);
  std::string key = ToUtf8(name);
  JSStringRelease(name);
  for (const Library& library : self->libraries_) {
    if (library.key != key) continue;
    // Without a `this` object the bundle runs at global scope, which is how its declarations
    // become the globals the prelude reads back. Passing `exception` straight on throws a
    // library's failure at the script that touched it. The evaluation happens inside that script's
    // Entry and counts against its limits.
    JSEvaluateScript(ctx, library.source, nullptr, library.url, 1, exception);
    return JSValueMakeUndefined(ctx);
  }
  // Reached when the prelude lists a key that no embedded file provides.
  return Throw(ctx, exception, "load: no library " + key);
}

}  // namespace zolvex::script
