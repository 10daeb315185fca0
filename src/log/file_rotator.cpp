#include "log/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "log/os_text.h"

namespace quorvane::log {
namespace {

using detail::OsFailure;

// mkdir -p with 0755 (before the umask); errors are left to the caller's next
// file operation to report.
void MakeDirs(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0755);
  }
}

std::string DirPart(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

TimePoint ModTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
               std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

}  // namespace

FileRotator::FileRotator(std::string basePath, int64_t maxSize, Duration maxAge)
    : basePath_(std::move(basePath)), maxSize_(maxSize), maxAge_(maxAge) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string basePath,
                                            int64_t maxSize, Duration maxAge) {
  MakeDirs(DirPart(basePath));
  return std::make_shared<FileRotator>(std::move(basePath), maxSize, maxAge);
}

std::string FileRotator::getLogPath(int n) const {
  return basePath_ + "." + std::to_string(n);
}

namespace {
constexpr int kCreateFlags =
    O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
}  // namespace

Result<void> FileRotator::createCurrent() {
  // 0640: the log names clients and users, which is not for every local
  // user; never through a symbolic link, which would let whoever can write
  // the directory point the log (written as root) at another file.
  int fd = ::open(basePath_.c_str(), kCreateFlags, 0640);
  if (fd < 0 && errno == ENOENT) {
    // The directory went away (or never came, e.g. a file stood in its way):
    // without making it again the log could never resume.
    MakeDirs(DirPart(basePath_));
    fd = ::open(basePath_.c_str(), kCreateFlags, 0640);
  }
  if (fd < 0) return OsFailure("open", basePath_, errno);
  current_ = fd;
  // A new file holds nothing, whatever the count was before a failure.
  size_ = 0;
  startTime_ = std::chrono::system_clock::now();
  opened_before_ = true;
  return {};
}

Result<void> FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st {};
  if (::lstat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return OsFailure("stat", basePath_, errno);
    return createCurrent();
  }
  int fd =
      ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return OsFailure("open", basePath_, errno);
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    int err = errno;
    ::close(fd);
    return OsFailure("stat", basePath_, err);
  }
  current_ = fd;
  size_ = static_cast<int64_t>(now.st_size);
  // After a failure within this run the age keeps counting from the file's
  // start; the modification time would postpone a due rotation.
  if (!opened_before_) startTime_ = ModTime(now);
  opened_before_ = true;
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  return std::chrono::system_clock::now() - startTime_ > maxAge_;
}

Result<void> FileRotator::rotate() {
  if (current_ >= 0) {
    int fd = std::exchange(current_, -1);
    // Linux releases the descriptor even when close reports an error, so it
    // must not be closed (or used) again.
    if (::close(fd) != 0) return OsFailure("close", basePath_, errno);
  }
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string copy = getLogPath(n);
    struct stat st {};
    if (::stat(copy.c_str(), &st) != 0) continue;
    if (n == keepFiles - 1) {
      // remove(), not unlink(): an empty directory in the way goes too.
      if (std::remove(copy.c_str()) != 0)
        return OsFailure("remove", copy, errno);
    } else {
      std::string next = getLogPath(n + 1);
      if (::rename(copy.c_str(), next.c_str()) != 0) {
        return OsFailure("rename", copy + " " + next, errno);
      }
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return OsFailure("rename", basePath_ + " " + first, errno);
  }
  return createCurrent();
}

Result<size_t> FileRotator::Write(std::string_view bytes) {
  if (auto r = setupCurrent(); !r) return r.error();
  if (shouldRotate()) {
    if (auto r = rotate(); !r) return r.error();
  }
  size_t written = 0;
  if (int err = detail::WriteAll(current_, bytes, &written); err != 0) {
    // Drop the file so the next line opens it afresh and counts it from its
    // real size; a descriptor that went bad would otherwise fail every line.
    ::close(std::exchange(current_, -1));
    return OsFailure("write", basePath_, err);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

Result<void> FileRotator::Close() {
  if (current_ < 0) return {};
  int fd = std::exchange(current_, -1);
  if (::close(fd) != 0) return OsFailure("close", basePath_, errno);
  return {};
}

}  // namespace quorvane::log
