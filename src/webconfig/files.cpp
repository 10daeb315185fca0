#include "webconfig/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quorvane::webconfig {

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{.error = errno};
  return FileStamp{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = st.st_size,
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  st.st_mtim.tv_nsec,
  };
}

Result<std::string> ReadFileText(const std::string& path) {
  constexpr size_t kLimit = 16 << 20;
  const std::string context = "read " + path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure::FromErrno(context, errno);
  std::string text;
  std::array<char, 8192> buf;
  int err = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
    if (text.size() > kLimit) {
      ::close(fd);
      return Failure(context + ": larger than 16 MiB");
    }
  }
  ::close(fd);
  if (err != 0) return Failure::FromErrno(context, err);
  return {boost::system::in_place_value, std::move(text)};
}

}  // namespace quorvane::webconfig
