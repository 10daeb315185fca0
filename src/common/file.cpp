/*
 * Reads a file into memory in fixed-size chunks, stopping once the limit would be passed, and
 * turns a failed open or read into a failure that names the path and, on request, the step.
 */
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quorvane {
namespace {

Failure Fail(FileStep step, FileStep* failed_at, Failure failure) {
  if (failed_at != nullptr) *failed_at = step;
  return failure;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit,
                                  FileStep* failed_at) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(FileStep::kOpen, failed_at,
                Failure::FromErrno("open " + path, errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return Fail(FileStep::kRead, failed_at,
                  Failure::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    // Subtracting cannot wrap, since text never grows past limit. With limit 10000 and 8192 bytes
    // held, a chunk of 1808 passes and one of 1809 fails.
    if (static_cast<std::size_t>(n) > limit - text.size()) {
      ::close(fd);
      return Fail(FileStep::kRead, failed_at,
                  Failure("read " + path + ": larger than " +
                          std::to_string(limit) + " bytes"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {boost::system::in_place_value, std::move(text)};
}

}  // namespace quorvane
