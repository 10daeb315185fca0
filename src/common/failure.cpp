#include "common/failure.h"

#include <cstring>
#include <stdexcept>

namespace quorvane {

Failure Failure::FromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Failure(std::move(text), std::error_code(err, std::generic_category()));
}

Failure Failure::Wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += text_;
  return Failure(std::move(text), code_);
}

void throw_exception_from_error(const Failure& f, const boost::source_location&) {
  throw std::runtime_error(f.Text());
}

}  // namespace quorvane
