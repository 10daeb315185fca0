#pragma once
// Text forms of points in time in the local zone (TZ as the C library last read
// it through tzset). Pure functions, thread-safe.

#include <string>

#include "log/service_log.h"

namespace quorvane::log {

// RFC 3339 with nanoseconds: 2024-05-06T13:45:01.5+08:00; the fraction with its
// trailing zeros removed and left out when zero; "Z" for a zero offset.
std::string FormatRfc3339Nano(TimePoint t);

// The long form for time values in fields:
// "2024-05-06 13:45:01.12 +0800 CST" (fraction as above).
std::string FormatTimeValue(TimePoint t);

// The time through a strftime pattern, in the local zone.
std::string FormatStrftime(TimePoint t, const std::string& pattern);

// "YYYY/MM/DD hh:mm:ss" in the local zone.
std::string FormatPlainStamp(TimePoint t);

}  // namespace quorvane::log
