/*
 * Builds failure texts from the inside out: the errno text stands last and each added context goes
 * in front, while the error code stays as first set.
 */
#include "common/failure.h"

#include <cstring>
#include <stdexcept>

namespace quorvane {

Failure Failure::FromErrno(std::string_view context, int err) {
  std::string text(context);
  // An empty context gives the errno text alone, without a leading separator; Wrap makes no such
  // exception.
  if (!text.empty()) text += ": ";
  text += ErrnoText(err);
  return Failure(std::move(text),
                 std::error_code(err, std::generic_category()));
}

Failure Failure::Wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += text_;
  return Failure(std::move(text), code_);
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be `buf`.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !acronym) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void throw_exception_from_error(const Failure& f,
                                const boost::source_location&) {
  // The exception carries only the text; the error code is dropped here.
  throw std::runtime_error(f.Text());
}

}  // namespace quorvane
