#pragma once
// Failure: the error value that travels through quorvane's fallible calls, and
// Result<T>, the value-or-failure they return. Plain value types;
// thread-compatible.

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

  // "<context>: <ErrnoText(err)>" with the errno kept as the code.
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

// The system's text for an errno value, first letter in lower case unless the
// word is an acronym ("no such file or directory", "I/O error"): error texts
// are embedded mid-sentence in log lines and answers, where operators expect
// the form other system tools print. Thread-safe (strerror is not).
std::string ErrnoText(int err);

template <class T = void>
using Result = boost::system::result<T, Failure>;

}  // namespace quorvane
