/*
 * Stamps a file from its stat data and reads its text up to a fixed limit.
 */
#include "webconfig/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/file.h"

namespace quorvane::webconfig {

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // Equal errors compare equal, so a file that stays missing does not count as changed.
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
  return ReadWholeFile(path, kFileLimit);
}

}  // namespace quorvane::webconfig
