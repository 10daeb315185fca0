#pragma once
// Reading a whole file, with the failure texts operators know from other tools:
// "open <path>: <reason>" and "read <path>: <reason>". Thread-safe.

#include <cstddef>
#include <limits>
#include <string>

#include "common/failure.h"

namespace quorvane {

// The step a read failed at, for callers whose own message depends on it.
enum class FileStep { kOpen, kRead };

// The file's bytes. A file of more than `limit` bytes fails at kRead with
// "read <path>: larger than <limit> bytes" without being read whole. When
// `failed_at` is given, a failure sets it.
Result<std::string> ReadWholeFile(
    const std::string& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max(),
    FileStep* failed_at = nullptr);

}  // namespace quorvane
