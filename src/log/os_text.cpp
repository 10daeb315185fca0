#include "log/os_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane::log::detail {

int WriteAll(int fd, std::string_view bytes, size_t* written) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (written) *written = done;
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return 0;
}

Failure OsFailure(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // The OS's own message style ("not a directory"), as operators know it from
  // other tools' logs.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Failure(std::move(text),
                 std::error_code(err, std::generic_category()));
}

}  // namespace quorvane::log::detail
