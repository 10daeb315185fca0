#pragma once
// Helpers for the lvm tests: scratch directories, environment overrides, fake
// programs, reading fixtures and what a decoding keeping some lists gives.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/plain_log.h"
#include "lvm/decode.h"
#include "lvm/report.h"

namespace quorvane::lvm::testing {

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/quorvane-lvm-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void WriteFile(const std::filesystem::path& path,
                      std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void WriteExecutable(const std::filesystem::path& path,
                            std::string_view content) {
  WriteFile(path, content);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string Fixture(const std::string& name) {
  return ReadFile(std::filesystem::path(QUORVANE_SOURCE_DIR) /
                  "tests/fixtures/lvm" / name);
}

inline std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// True when the process has ended (or is a zombie nobody has reaped yet).
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  return text.empty() || text.find(") Z ") != std::string::npos;
}

// The plain-log lines captured so far, each without its line end (a message
// with or without one prints the same line).
inline std::vector<std::string> Lines(
    const log::plain::ScopedCapture& capture) {
  std::vector<std::string> lines = capture.Lines();
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

// What keeping `kept` must give: the whole decoding with the other lists
// emptied and every segment count left.
inline std::vector<LvmInfo> KeepOnly(std::vector<LvmInfo> report,
                                     RecordKinds kept) {
  for (auto& e : report) {
    if (!Has(kept, RecordKinds::kPv)) e.PV.clear();
    if (!Has(kept, RecordKinds::kVg)) e.VG.clear();
    if (!Has(kept, RecordKinds::kLv)) e.LV.clear();
    if (!Has(kept, RecordKinds::kPvSeg)) e.PVSEG.clear();
  }
  return report;
}

}  // namespace quorvane::lvm::testing
