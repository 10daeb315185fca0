/*
 * Loops over write() until the descriptor has taken all bytes, and builds failures from an
 * operation, a path and an errno.
 */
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
    // After a short write, say 3 of 10 bytes, the next round offers the remaining 7.
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return 0;
}

Failure OsFailure(std::string_view op, std::string_view path, int err) {
  std::string context(op);
  context += ' ';
  context += path;
  return Failure::FromErrno(context, err);
}

}  // namespace quorvane::log::detail
