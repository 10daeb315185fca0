#pragma once
// The service log: the process-wide leveled logger. Console form on standard
// error from InitDefaultLog until setupLog switches it to the rotating log
// file.
//
// Thread-safety: every call here is safe from any thread. The level is atomic;
// one lock serialises formatting and writing of entries. InitDefaultLog, Init
// and setupLog are meant for start-up, before other threads log.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/failure.h"

namespace quorvane::log {

// std::source_location where the library has it. clang 14 (the fuzz build)
// lacks the builtin that libstdc++ 12 needs for it; there a stand-in with the
// same members takes its place.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

enum class Level : int {
  kPanic = 0,
  kFatal,
  kError,
  kWarning,
  kInfo,
  kDebug,
  kTrace,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// else.
std::string_view LevelName(Level level);

// A field value of kind error: shown on the console, left out of log-file
// lines.
struct ErrorValue {
  std::string text;
};
using TimePoint = std::chrono::system_clock::time_point;
using FieldValue =
    std::variant<std::string, bool, int64_t, double, ErrorValue, TimePoint>;
struct Field {
  std::string name;
  FieldValue value;
};
using Fields = std::vector<Field>;

// The log section of the configuration (YAML key "log"), with its built-in
// defaults.
struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/exporter.log";
  std::string MaxSize = "10MB";
  Duration MaxAge = std::chrono::hours(168);
};

// Where formatted entries go once the log is switched to its file. FileRotator
// is the one implementation; called under the service log's lock only.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

void InitDefaultLog();
// With a writer: caller reporting on, the log-file formatter, output to the
// writer. Then the level from its name (debug, info, warn in any case; anything
// else gives warning and two warning entries).
void Init(std::shared_ptr<Writer> rotator, std::string_view level);
// Reads max_size, makes the rotator and calls Init.
Result<void> setupLog(const Config& config);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

void Log(Level level, std::string_view msg, Fields fields = {},
         SourceLocation loc = SourceLocation::current());
void Error(std::string_view msg, Fields fields = {},
           SourceLocation loc = SourceLocation::current());
void Warn(std::string_view msg, Fields fields = {},
          SourceLocation loc = SourceLocation::current());
void Info(std::string_view msg, Fields fields = {},
          SourceLocation loc = SourceLocation::current());
void Debug(std::string_view msg, Fields fields = {},
           SourceLocation loc = SourceLocation::current());

// printf-style: the message formatted with fmt syntax ("{}" for each argument),
// at the caller's file and line. Nothing is formatted when the level is off.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, SourceLocation l = SourceLocation::current())
      : format(s), loc(l) {}
  fmt::format_string<Args...> format;
  SourceLocation loc;
};
template <class... Args>
void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f,
          Args&&... args) {
  if (!Enabled(level)) return;
  Log(level, fmt::format(f.format, std::forward<Args>(args)...), {}, f.loc);
}
template <class... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kError, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kWarning, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kDebug, f, std::forward<Args>(args)...);
}

// Writes the text to standard output as it is (no line end added), then logs it
// at info.
void LogOutput(std::string_view text,
               SourceLocation loc = SourceLocation::current());

// For tests: while one is alive, every entry that passes the level filter is
// also recorded here (it still goes to the output).
struct CapturedEntry {
  Level level;
  std::string message;
  Fields fields;
};
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<CapturedEntry> Entries() const;
  // Messages only, in order.
  std::vector<std::string> Messages() const;
};

}  // namespace quorvane::log
