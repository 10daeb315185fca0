#pragma once
// Failure: the error value that travels through quorvane's fallible calls, and
// Result<T>, the value-or-failure they return. Plain value types; thread-compatible.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvane {

class Failure {
 public:
  Failure() = default;
  explicit Failure(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code) {}

  // "<context>: <strerror(err)>" with the errno kept as the code.
  static Failure FromErrno(std::string_view context, int err);

  // The full text, context of every hop included.
  const std::string& Text() const { return text_; }
  std::error_code Code() const { return code_; }

  // Adds context in front: "<context>: <text>"; the code stays.
  Failure Wrap(std::string_view context) const;

  friend bool operator==(const Failure& a, const Failure& b) {
    return a.text_ == b.text_ && a.code_ == b.code_;
  }

 private:
  std::string text_;
  std::error_code code_;
};

// Lets boost::system::result<T, Failure>::value() throw on a broken invariant.
[[noreturn]] void throw_exception_from_error(const Failure& f,
                                             const boost::source_location& loc);

template <class T = void>
using Result = boost::system::result<T, Failure>;

}  // namespace quorvane
