#pragma once
// Durations written and read the way Go's time package does ("1s", "500ms",
// "1m30s", "1h0m0s"), since operators already know that notation from other
// exporters. Pure functions, thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quorvane {

using Duration = std::chrono::nanoseconds;

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit
// ("ns", "us", "µs", "ms", "s", "m", "h"); a bare "0" is allowed. Failure
// texts:
//   time: invalid duration "abc"
//   time: missing unit in duration "10"
//   time: unknown unit "d" in duration "5d"
Result<Duration> ParseDuration(std::string_view text);

// "0s", "1.5µs", "200ms", "1s", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(Duration d);

}  // namespace quorvane
