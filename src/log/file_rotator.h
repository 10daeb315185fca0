#pragma once
// FileRotator: the log file the service log writes to once it is set up.
// Appends each line to basePath and, before a write, rotates when the file has
// grown past maxSize bytes or is older than maxAge: copy N becomes N+1 (up to
// keepFiles - 1 copies, "<basePath>.1" the newest), the file becomes copy 1, a
// new file starts.
//
// Not thread-safe: the service log calls it under its own lock, one line at a
// time. The rotator owns its open file and closes it when destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/failure.h"
#include "log/service_log.h"

namespace quorvane::log {

// The current file plus keepFiles - 1 numbered copies remain.
inline constexpr int keepFiles = 5;

class FileRotator final : public Writer {
 public:
  FileRotator(std::string basePath, int64_t maxSize, Duration maxAge);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Rotates first when due, then appends all of `bytes`. On failure the line is
  // not written (a short write may leave part of it), and the next call starts
  // by opening the file again, so writing resumes once the cause is gone.
  Result<size_t> Write(std::string_view bytes) override;

  // Closes the file if one is open; the next Write opens it again.
  Result<void> Close();

  // The bytes counted in the current file.
  int64_t Size() const { return size_; }
  const std::string& BasePath() const { return basePath_; }

 private:
  Result<void> setupCurrent();
  bool shouldRotate() const;
  Result<void> rotate();
  std::string getLogPath(int n) const;
  // Creates basePath anew, empty; makes its directory again if it went missing.
  Result<void> createCurrent();

  std::string basePath_;
  int64_t maxSize_;
  Duration maxAge_;
  int current_ = -1;  // the open file, or -1
  int64_t size_ = 0;
  TimePoint startTime_{};
  bool opened_before_ = false;
};

// Makes the directory part of basePath (and missing parents, 0755) if it does
// not exist; a failure there shows up later as a failing Write. No file is
// opened yet.
std::shared_ptr<FileRotator> NewFileRotator(std::string basePath,
                                            int64_t maxSize, Duration maxAge);

}  // namespace quorvane::log
