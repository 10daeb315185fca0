#pragma once
// Reading the files a web configuration names, and their identity for change
// detection. Pure functions over the file system; thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/failure.h"

namespace quorvane::webconfig {

// What tells one version of a file from the next without reading it: a file
// replaced by rename changes its inode, one rewritten in place its size or
// modification time. A file that cannot be examined has its errno here.
struct FileStamp {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file `path` names (links followed).
FileStamp StampOf(const std::string& path);

// Nothing a web configuration names is anywhere near this large.
inline constexpr std::size_t kFileLimit = 16 << 20;

// The whole file; failures read "open <path>: <reason>" or
// "read <path>: <reason>", and a file over kFileLimit is refused.
Result<std::string> ReadFileText(const std::string& path);

}  // namespace quorvane::webconfig
