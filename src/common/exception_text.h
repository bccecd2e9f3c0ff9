#pragma once

// The text of a caught exception, for log lines and error values.

#include <exception>
#include <string>

namespace zolvex {

// what() of a std::exception, "unknown exception" for anything else thrown.
inline std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zolvex
