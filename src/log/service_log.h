#pragma once
// The service log: the process-wide leveled logger. Console form on standard error
// from InitDefaultLog until setupLog switches it to the rotating log file.
//
// Thread-safety: every call here is safe from any thread. The level is atomic; one
// lock serialises formatting and writing of entries. InitDefaultLog, Init and
// setupLog are meant for start-up, before other threads log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/duration.h"
#include "common/failure.h"

namespace quorvane::log {

enum class Level : int {
  kPanic = 0,
  kFatal,
  kError,
  kWarning,
  kInfo,
  kDebug,
  kTrace,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" else.
std::string_view LevelName(Level level);

// A field value of kind error: shown on the console, left out of log-file lines.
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

// Where formatted entries go once the log is switched to its file. FileRotator is
// the one implementation; called under the service log's lock only.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

void InitDefaultLog();
// With a writer: caller reporting on, the log-file formatter, output to the writer.
// Then the level from its name (debug, info, warn in any case; anything else gives
// warning and two warning entries).
void Init(std::shared_ptr<Writer> rotator, std::string_view level);
// Reads max_size, makes the rotator and calls Init.
Result<void> setupLog(const Config& config);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

void Log(Level level, std::string_view msg, Fields fields = {},
         std::source_location loc = std::source_location::current());
void Error(std::string_view msg, Fields fields = {},
           std::source_location loc = std::source_location::current());
void Warn(std::string_view msg, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Info(std::string_view msg, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Debug(std::string_view msg, Fields fields = {},
           std::source_location loc = std::source_location::current());

// Writes the text to standard output as it is (no line end added), then logs it at
// info.
void LogOutput(std::string_view text,
               std::source_location loc = std::source_location::current());

// For tests: while one is alive, every entry that passes the level filter is also
// recorded here (it still goes to the output).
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
