/*
 * Runs the configured lvm command with "version" and picks the version words out of its text.
 * QueryLvmVersion bounds the run with one stop source that both a timer thread and the caller's
 * CancelScope can trigger, and a nested CancelScope puts its token in force around run_cmd. The
 * captured output then goes to ParseLvmVersion, which looks up each label with FindValue.
 */
#include "lvm/version.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/cancel.h"
#include "lvm/acquire.h"
#include "lvm/command.h"

namespace quorvane::lvm {
namespace {

constexpr std::string_view kBlanks = " \t";

// The first word after `key` on a line that begins with it, if there is one.
bool FindValue(std::string_view output, std::string_view key,
               std::string& value) {
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    std::size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::size_t word = line.find_first_not_of(" \t\r");
    if (word == std::string_view::npos) return false;
    line.remove_prefix(word);
    // For "  LVM version:     2.03.16(2) (2022-05-18)" this keeps "2.03.16(2)". When nothing
    // follows the word, find_first_of gives npos and substr takes the rest of the line.
    value = std::string(line.substr(0, line.find_first_of(" \t\r")));
    return true;
  }
  return false;
}

}  // namespace

Result<LvmVersion> ParseLvmVersion(std::string_view output) {
  LvmVersion version;
  if (!FindValue(output, "LVM version:", version.lvm)) {
    return Failure("no \"LVM version:\" line in its output");
  }
  // The results are ignored on purpose: a missing line leaves its field empty and is no failure.
  FindValue(output, "Library version:", version.library);
  FindValue(output, "Driver version:", version.driver);
  return version;
}

Result<LvmVersion> QueryLvmVersion(Duration timeout) {
  std::stop_source stop;
  // The caller leaving stops the run as the deadline does.
  std::stop_callback caller(CancelScope::Current(),
                            [&stop] { stop.request_stop(); });
  std::jthread timer([&stop, timeout](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so the wait ends only at the timeout or when `done` is stopped;
    // the second test tells the two apart.
    if (!cv.wait_for(lock, done, timeout, [] { return false; }) &&
        !done.stop_requested()) {
      stop.request_stop();
    }
  });
  Result<std::string> out = [&] {
    CancelScope scope(stop.get_token());
    return run_cmd(detail::CommandWords(CurrentSettings().command) + "version");
  }();
  const bool timed_out = stop.stop_requested();
  // Wakes the timer early; without this the join would last until the full timeout.
  timer.request_stop();
  timer.join();
  if (!out) {
    if (timed_out) {
      return Failure(fmt::format("lvm version did not finish within {}",
                                 FormatDuration(timeout)));
    }
    return out.error().Wrap("lvm version");
  }
  auto version = ParseLvmVersion(*out);
  if (!version) return version.error().Wrap("lvm version");
  return version;
}

}  // namespace quorvane::lvm
