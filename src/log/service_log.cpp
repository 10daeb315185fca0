/*
 * Keeps one process-wide State that the free functions and ScopedCapture share. An entry passes
 * the atomic level check, has its fields made unique, and is then recorded, formatted and written
 * under a single lock. Init and setupLog choose the form, the writer and the level; until a writer
 * is set, output goes to standard error. The mutex is not recursive, so code holding it must not
 * call Log or its wrappers.
 */
#include "log/service_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "log/byte_size.h"
#include "log/console_form.h"
#include "log/file_rotator.h"
#include "log/formatter.h"
#include "log/os_text.h"
#include "log/service_log_testing.h"

namespace quorvane::log {
namespace {

struct State {
  // Outside the lock, so that entries below the level return without waiting for a write in
  // progress.
  std::atomic<int> level{static_cast<int>(Level::kInfo)};

  std::mutex mu;  // guards everything below and serialises the writes
  std::shared_ptr<Writer> output;  // none: standard error
  bool file_form = false;          // the Formatter instead of the console form
  Formatter formatter;
  bool report_caller = false;
  std::optional<bool> terminal;  // decided at the first console entry

  bool capturing = false;
  std::vector<CapturedEntry> captured;
};

// Never destroyed: threads may log while the process ends.
State& S() {
  static State* state = new State;
  return *state;
}

// A map in effect: a later field of the same name replaces the earlier one.
Fields Unique(Fields fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = i + 1; j < fields.size();) {
      // The earlier field keeps its place and takes the later value: a=1, b=2, a=3 becomes a=3,
      // b=2. After an erase j stays put, because the next field has moved into its position.
      if (fields[j].name == fields[i].name) {
        fields[i].value = std::move(fields[j].value);
        fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
  return fields;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

void SetLevel(Level level) {
  // Relaxed order is enough: the level stands alone and publishes no other data.
  S().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() {
  return static_cast<Level>(S().level.load(std::memory_order_relaxed));
}

bool Enabled(Level level) {
  // Lower numbers are more severe: at kWarning (3), kError (2) passes and kInfo (4) does not.
  return static_cast<int>(level) <= S().level.load(std::memory_order_relaxed);
}

void Log(Level level, std::string_view msg, Fields fields, SourceLocation loc) {
  if (!Enabled(level)) return;
  State& s = S();
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::string(msg);
  entry.fields = Unique(std::move(fields));

  std::lock_guard lock(s.mu);
  // Recorded before the write and under the same lock, so captured entries have the order of the
  // output, and a failing writer does not lose them.
  if (s.capturing) s.captured.push_back({level, entry.message, entry.fields});
  entry.report_caller = s.report_caller;
  if (s.report_caller) entry.caller = Caller{loc.file_name(), loc.line()};

  if (!s.file_form) {
    // Asked once and then remembered. The console branch below dereferences s.terminal, so it must
    // be set by here.
    if (!s.terminal) s.terminal = ::isatty(STDERR_FILENO) == 1;
  }
  std::string bytes = s.file_form ? s.formatter.Format(entry)
                                  : FormatConsole(entry, *s.terminal);
  if (s.output) {
    Result<size_t> written = s.output->Write(bytes);
    if (!written) {
      // Written straight to the descriptor: reporting through Error would lock s.mu a second time
      // and hand the message to the writer that has just failed.
      detail::WriteAll(
          STDERR_FILENO,
          fmt::format("Failed to write to log, {}\n", written.error().Text()));
    }
  } else {
    // A console that cannot be written leaves nowhere to report it.
    detail::WriteAll(STDERR_FILENO, bytes);
  }
}

void Error(std::string_view msg, Fields fields, SourceLocation loc) {
  Log(Level::kError, msg, std::move(fields), loc);
}
void Warn(std::string_view msg, Fields fields, SourceLocation loc) {
  Log(Level::kWarning, msg, std::move(fields), loc);
}
void Info(std::string_view msg, Fields fields, SourceLocation loc) {
  Log(Level::kInfo, msg, std::move(fields), loc);
}
void Debug(std::string_view msg, Fields fields, SourceLocation loc) {
  Log(Level::kDebug, msg, std::move(fields), loc);
}

// The level filters the log entry only; standard output gets the text even when info is off.
void LogOutput(std::string_view text, SourceLocation loc) {
  // Through stdio, so the text keeps its place among what others print there.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed first, so the text is out before its log entry is written.
  std::fflush(stdout);
  Log(Level::kInfo, text, {}, loc);
}

void InitDefaultLog() {
  // A null writer makes Init set only the level.
  Init(nullptr, "info");
  State& s = S();
  std::lock_guard lock(s.mu);
  s.file_form = false;
}

void Init(std::shared_ptr<Writer> rotator, std::string_view level) {
  State& s = S();
  // The lock ends with this block because the Warn calls further down take it again through Log.
  // The writer is installed first, so those warnings already go to it.
  if (rotator) {
    std::lock_guard lock(s.mu);
    s.report_caller = true;
    s.file_form = true;
    s.formatter = Formatter{};
    s.output = std::move(rotator);
  }
  std::string name(level);
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "debug") {
    SetLevel(Level::kDebug);
  } else if (name == "info") {
    SetLevel(Level::kInfo);
  } else if (name == "warn") {
    SetLevel(Level::kWarning);
  } else {
    // Set before the two warnings, which an earlier, stricter level could filter out.
    SetLevel(Level::kWarning);
    Warn(fmt::format("unknown log level: {}, use default level: warn", name));
    Warn("support level is [debug,info,warn]");
  }
}

Result<void> setupLog(const Config& config) {
  Result<uint64_t> size = ParseByteSize(config.MaxSize);
  if (size &&
      *size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    // The rotator counts in a signed 64-bit integer; a wrapped limit would be
    // negative and rotate at every line.
    size = Failure(
        fmt::format("max_size {} is too large for the log rotator (at most "
                    "{} bytes)",
                    config.MaxSize, std::numeric_limits<int64_t>::max()));
  }
  // Returning here leaves the output, form and level as they were, and the error goes to the
  // output already in place.
  if (!size) {
    Error(fmt::format("Parsing log size failed: {}", size.error().Text()));
    return size.error().Wrap("Parsing log size failed");
  }
  // No file is opened yet, so an unusable path does not fail setupLog; it shows up in Log as
  // failed writes reported on standard error.
  auto rotator = NewFileRotator(config.LogPath, static_cast<int64_t>(*size),
                                config.MaxAge);
  Init(std::move(rotator), config.Level);
  return {};
}

// Capture state belongs to the process, not to the object: entries from all threads are recorded,
// and each construction starts with an empty list.
ScopedCapture::ScopedCapture() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.capturing = true;
  s.captured.clear();
}

ScopedCapture::~ScopedCapture() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.capturing = false;
  s.captured.clear();
}

// Returns a copy made under the lock, so other threads may keep logging while the caller reads it.
std::vector<CapturedEntry> ScopedCapture::Entries() const {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.captured;
}

std::vector<std::string> ScopedCapture::Messages() const {
  State& s = S();
  std::lock_guard lock(s.mu);
  std::vector<std::string> out;
  out.reserve(s.captured.size());
  for (const auto& e : s.captured) out.push_back(e.message);
  return out;
}

namespace testing {

void ResetServiceLog() {
  State& s = S();
  SetLevel(Level::kInfo);
  std::lock_guard lock(s.mu);
  s.output.reset();
  s.file_form = false;
  s.formatter = Formatter{};
  s.report_caller = false;
  // Forgotten so that the next console entry checks standard error again, for instance after a
  // test has redirected it.
  s.terminal.reset();
}

}  // namespace testing
}  // namespace quorvane::log
