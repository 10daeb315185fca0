#pragma once
// Reading the files a web configuration names, and their identity for change
// detection. Pure functions over the file system; thread-safe.

#include <sys/types.h>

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

// The whole file; failures read "read <path>: <reason>". Files larger than
// 16 MiB are refused: nothing a web configuration names is that large.
Result<std::string> ReadFileText(const std::string& path);

}  // namespace quorvane::webconfig
