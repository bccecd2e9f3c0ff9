/*
 * Builds, compares and prints the service's error values. An Error links to others in two ways:
 * cause_ supplies its text and is followed by Text, Verbose and Is, while wrapped_ is consulted by
 * Is alone. The constructors differ mainly in which link they set and whether they record a call
 * stack. Causes, template data and frames are shared and const, so copying an Error does not copy
 * them.
 */
#include "common/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace zolvex {

// Holds raw return addresses only; turning them into names is left to Stack(), so wrapping an
// error that is never printed does not pay for it. Calls deeper than 32 frames are cut off.
struct Error::Frames {
  static constexpr int kMax = 32;
  void* addrs[kMax];
  int count = 0;
};

namespace {

std::string Demangle(const char* line) {
  // backtrace_symbols lines look like "binary(mangled+0x12) [0xaddr]".
  std::string text(line);
  auto open = text.find('(');
  // The search starts at the parenthesis so that a '+' in the binary's path is not taken for the
  // offset.
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // Lines without a symbol, such as "app(+0x12) [0x1]", are returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return text;
  // For example "app(_Z3foov+0x12) [0x1]" becomes "app(foo()+0x12) [0x1]".
  std::string out = text.substr(0, open + 1) + plain + text.substr(plus);
  // __cxa_demangle allocates its result with malloc, so it takes free, not delete.
  std::free(plain);
  return out;
}

}  // namespace

Error::Error(std::string text) : message_(std::move(text)) {}

Error::Error(Parts parts)
    : status_(parts.status),
      code_(parts.code),
      message_(std::move(parts.message)),
      field_(std::move(parts.field)),
      data_(std::move(parts.data)),
      cause_(std::move(parts.cause)),
      wrapped_(std::move(parts.wrapped)) {
  if (parts.capture_stack) {
    auto frames = std::make_shared<Frames>();
    frames->count = backtrace(frames->addrs, Frames::kMax);
    frames_ = std::move(frames);
  }
}

const nlohmann::json& Error::Data() const {
  // Static because the function returns a reference, which must stay valid when the error has no
  // data.
  static const nlohmann::json kNull;
  return data_ ? *data_ : kNull;
}

std::string Error::Stack() const {
  if (!frames_ || frames_->count <= 1) return {};
  char** symbols = backtrace_symbols(frames_->addrs, frames_->count);
  if (symbols == nullptr) return {};
  std::string out;
  // Frame 0 is the constructor itself.
  for (int i = 1; i < frames_->count; ++i) {
    out += Demangle(symbols[i]);
    out += '\n';
  }
  // backtrace_symbols returns one allocated block that also holds the strings, so only the array
  // is freed.
  std::free(symbols);
  return out;
}

// Recurses to the innermost cause. With WrapWithCode(FailWithCode(7, "x"), 9) the message is empty
// and the text is "x", found two causes down.
const std::string& Error::Text() const { return cause_ ? cause_->Text() : message_; }

std::string Error::Verbose() const {
  std::string out = Text();
  // Looks from the outermost error inwards and prints only the first stack found, so an error
  // wrapped several times shows one stack.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    std::string stack = e->Stack();
    if (!stack.empty()) {
      out += '\n';
      out += stack;
      break;
    }
  }
  return out;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr;) {
    // A shortcut for the predefined errors themselves; copies have another address and are matched
    // by value below.
    if (e == &target) return true;
    bool same = e->status_ == target.status_ && e->code_ == target.code_;
    // A plain target is compared by text. Any other is compared by its own message, because Text()
    // would give the cause's text, which may differ. FailWithCode(7, "x") matches the plain
    // Error("x") one step down, at its cause.
    if (same && (target.IsPlain() ? e->Text() == target.Text() : e->message_ == target.message_)) {
      return true;
    }
    // Needed for errors from WrapText, whose new text no longer equals that of the error they
    // wrap.
    if (e->wrapped_ && e->wrapped_->Is(target)) return true;
    e = e->cause_.get();
  }
  return false;
}

std::shared_ptr<const nlohmann::json> EmptyData() {
  static const auto kEmpty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  return kEmpty;
}

std::shared_ptr<const nlohmann::json> NoData() { return nullptr; }

Error NewResponseWithFieldText(int status, std::string field, int code,
                               std::shared_ptr<const nlohmann::json> data, std::string message) {
  // Copies the message, so it must come before the move below. This cause makes Text() return the
  // message.
  auto cause = std::make_shared<const Error>(message);
  return Error(Error::Parts{.status = status,
                            .code = code,
                            .message = std::move(message),
                            .field = std::move(field),
                            .data = std::move(data),
                            .cause = std::move(cause)});
}

Error WrapResponseWithFieldText(const Error* cause, int status, std::string field, int code,
                                std::shared_ptr<const nlohmann::json> data, std::string message) {
  return Error(Error::Parts{.status = status,
                            .code = code,
                            .message = std::move(message),
                            .field = std::move(field),
                            .data = std::move(data),
                            .cause = cause ? std::make_shared<const Error>(*cause) : nullptr,
                            .capture_stack = cause != nullptr});
}

Error WrapWithCode(const Error& cause, int code) {
  return WrapResponseWithFieldText(&cause, 400, {}, code, NoData(), {});
}

Error FailWithCode(int code, std::string text) {
  // The text is used as it is, not as a format, so braces in it stay literal.
  return NewResponseWithFieldText(400, {}, code, EmptyData(), std::move(text));
}

// Sets wrapped rather than cause: with a cause, Text() would return the old text instead of the
// new one. Status and code stay 0, so the result is plain.
Error WrapText(const Error& cause, std::string text) {
  return Error(
      Error::Parts{.message = std::move(text), .wrapped = std::make_shared<const Error>(cause)});
}

// Each error is built on the first call of its function and lives on as a static, so the returned
// reference stays valid.
#define ZOLVEX_TEMPLATE(name, status, code, text)                                              \
  const Error& name() {                                                                        \
    static const Error kError = NewResponseWithFieldText(status, {}, code, EmptyData(), text); \
    return kError;                                                                             \
  }

// Several entries share status and code, 400/400 for instance, and Is then tells them apart by
// message alone. Two such entries with the same text would match each other.
ZOLVEX_TEMPLATE(ErrBadRequest, 400, 400, "请求发生错误")
ZOLVEX_TEMPLATE(ErrInvalidParent, 400, 400, "无效的父级节点")
ZOLVEX_TEMPLATE(ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除")
ZOLVEX_TEMPLATE(ErrNotAllowDelete, 400, 400, "资源不允许删除")
ZOLVEX_TEMPLATE(ErrInvalidUserName, 400, 400, "无效的用户名")
ZOLVEX_TEMPLATE(ErrInvalidPassword, 400, 400, "无效的密码")
ZOLVEX_TEMPLATE(ErrInvalidUser, 400, 400, "无效的用户")
ZOLVEX_TEMPLATE(ErrUserDisable, 400, 400, "用户被禁用，请联系管理员")
ZOLVEX_TEMPLATE(ErrNoPerm, 401, 401, "无访问权限")
ZOLVEX_TEMPLATE(ErrInvalidToken, 401, 401, "令牌失效")
ZOLVEX_TEMPLATE(ErrNotToken, 401, 401, "未找到令牌")
ZOLVEX_TEMPLATE(ErrNotFound, 400, 100030002, "资源不存在")
ZOLVEX_TEMPLATE(ErrMethodNotAllow, 405, 405, "方法不被允许")
ZOLVEX_TEMPLATE(ErrTooManyRequests, 429, 429, "请求过于频繁")
ZOLVEX_TEMPLATE(ErrInternalServer, 500, 500, "服务器发生错误")

#undef ZOLVEX_TEMPLATE

}  // namespace zolvex
