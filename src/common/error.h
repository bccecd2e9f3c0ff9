#pragma once

// The one error value of the service. Every operation returns Result<T>; an Error carries the HTTP
// status, the application code, the default message, an optional cause (with the call stack
// captured where it was wrapped), the input field it is about and the template data of a localised
// message.
//
// A plain error (status 0, code 0) is what helpers return inside the service; it gains a status and
// a code when it is wrapped where it crosses into a caller's answer.

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace zolvex {

class Error {
 public:
  // A plain error with a text.
  explicit Error(std::string text);

  // The HTTP status of the answer; 0 for a plain error.
  int StatusCode() const { return status_; }
  // The application code; 0 for a plain error.
  int Code() const { return code_; }
  // The default message; may be empty for an error that only wraps a cause.
  const std::string& Message() const { return message_; }
  const std::string& Field() const { return field_; }
  // Template data of the localised message: null, an empty object or the caller's value.
  const nlohmann::json& Data() const;
  const Error* Cause() const { return cause_.get(); }
  // The call stack captured where a cause was wrapped (symbolised); empty when none was captured.
  std::string Stack() const;

  // The error's own text: the cause's text when there is a cause, else the message.
  const std::string& Text() const;
  // The error's text followed by the captured stack, as the "%+v" form of a log line shows it.
  std::string Verbose() const;

  // True when this error, or any cause below it, is `target` (same status, code and message, or the
  // same plain text when `target` is plain).
  bool Is(const Error& target) const;

  bool IsPlain() const { return status_ == 0 && code_ == 0; }

  // The value behind NewResponseWithField and WrapResponseWithField; prefer those.
  struct Parts {
    int status = 0;
    int code = 0;
    std::string message;
    std::string field;
    std::shared_ptr<const nlohmann::json> data;
    std::shared_ptr<const Error> cause;
    // A plain error whose text embeds this one's ("%w"): kept for Is(), not for Text().
    std::shared_ptr<const Error> wrapped;
    bool capture_stack = false;
  };
  explicit Error(Parts parts);

 private:
  struct Frames;

  int status_ = 0;
  int code_ = 0;
  std::string message_;
  std::string field_;
  std::shared_ptr<const nlohmann::json> data_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Error> wrapped_;
  std::shared_ptr<const Frames> frames_;
};

// std::expected<T, Error> that may not be dropped: GCC 12's std::expected carries no
// [[nodiscard]], so a call whose error nobody looks at would compile silently. The build turns the
// warning into an error (-Werror=unused-result); drop an error on purpose with IgnoreError.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Drops an outcome whose error the caller has decided not to act on (say why at the call site).
template <class T>
void IgnoreError(const Result<T>&) {}

// Template data of an error: an empty object (the usual choice) or a value given by the caller.
std::shared_ptr<const nlohmann::json> EmptyData();
std::shared_ptr<const nlohmann::json> NoData();

// ---- Constructors ----------------------------------------------------------------------------

Error NewResponseWithFieldText(int status, std::string field, int code,
                               std::shared_ptr<const nlohmann::json> data, std::string message);
Error WrapResponseWithFieldText(const Error* cause, int status, std::string field, int code,
                                std::shared_ptr<const nlohmann::json> data, std::string message);

// The message is the format filled with the arguments; the cause is a plain error with that text.
template <class... Args>
Error NewResponse(int status, int code, std::shared_ptr<const nlohmann::json> data,
                  fmt::format_string<Args...> format, Args&&... args) {
  return NewResponseWithFieldText(status, {}, code, std::move(data),
                                  fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error NewResponseWithField(int status, std::string field, int code,
                           std::shared_ptr<const nlohmann::json> data,
                           fmt::format_string<Args...> format, Args&&... args) {
  return NewResponseWithFieldText(status, std::move(field), code, std::move(data),
                                  fmt::format(format, std::forward<Args>(args)...));
}

// Status 400, no field, an empty object as data.
template <class... Args>
Error New400Response(int code, fmt::format_string<Args...> format, Args&&... args) {
  return NewResponseWithFieldText(400, {}, code, EmptyData(),
                                  fmt::format(format, std::forward<Args>(args)...));
}

// The message is the filled format (empty for an empty format); a given cause is kept with the call
// stack captured here; a null cause leaves the error without one.
template <class... Args>
Error WrapResponse(const Error* cause, int status, int code,
                   std::shared_ptr<const nlohmann::json> data, fmt::format_string<Args...> format,
                   Args&&... args) {
  return WrapResponseWithFieldText(cause, status, {}, code, std::move(data),
                                   fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
Error WrapResponseWithField(const Error* cause, int status, std::string field, int code,
                            std::shared_ptr<const nlohmann::json> data,
                            fmt::format_string<Args...> format, Args&&... args) {
  return WrapResponseWithFieldText(cause, status, std::move(field), code, std::move(data),
                                   fmt::format(format, std::forward<Args>(args)...));
}

// "Wrap with code c": status 400, no field, code c, no data, empty format; the text is the cause's.
Error WrapWithCode(const Error& cause, int code);
// "Fail with c and a text": New400Response with code c and that text.
Error FailWithCode(int code, std::string text);

// A plain error whose text is `format` filled with the arguments (the "%w" form: the cause's text
// is embedded in the new text; the cause itself is kept for Is()).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}
Error WrapText(const Error& cause, std::string text);

// ---- Predefined templates (made once, never changed) -----------------------------------------

const Error& ErrBadRequest();
const Error& ErrInvalidParent();
const Error& ErrNotAllowDeleteWithChild();
const Error& ErrNotAllowDelete();
const Error& ErrInvalidUserName();
const Error& ErrInvalidPassword();
const Error& ErrInvalidUser();
const Error& ErrUserDisable();
const Error& ErrNoPerm();
const Error& ErrInvalidToken();
const Error& ErrNotToken();
const Error& ErrNotFound();
const Error& ErrMethodNotAllow();
const Error& ErrTooManyRequests();
const Error& ErrInternalServer();

}  // namespace zolvex

template <>
struct fmt::formatter<zolvex::Error> : fmt::formatter<std::string_view> {
  auto format(const zolvex::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
