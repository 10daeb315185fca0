#pragma once
// The log-file line layout: a text template whose placeholders are replaced by
// an entry's time, message, level, caller and fields. Format keeps no state and
// only reads its settings, so one Formatter may serve several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/service_log.h"

namespace quorvane::log {

// The code that called the logging operation.
struct Caller {
  std::string_view file;  // as the build recorded it; static storage
  uint_least32_t line = 0;
};

// One service log entry as the line formats see it.
struct Entry {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;  // in the order they are walked; names are unique
  std::optional<Caller> caller;
  bool report_caller =
      false;  // whether the logger that made it reports callers
};

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

struct Formatter {
  // A strftime pattern applied to the local time; empty means RFC 3339 with
  // nanoseconds (FormatRfc3339Nano).
  std::string TimestampFormat;
  // The line template; empty means kDefaultLogFormat.
  std::string LogFormat;

  // The whole line, line break included when the template has one. Placeholders
  // are replaced first occurrence only, each in the text the earlier steps
  // left. Field values of kind error or double are left out.
  std::string Format(const Entry& entry) const;
};

}  // namespace quorvane::log
