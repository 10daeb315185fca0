#pragma once
// The open-files limit. A server holding many idle connections needs many
// descriptors, and the soft limit (often 1024) is far below what the hard limit
// allows, so the server raises it at start. Thread-safe.

#include <cstdint>

#include "common/failure.h"

namespace quorvane::http {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now
};

// Sets the soft RLIMIT_NOFILE to the hard limit. The first call remembers the
// soft limit it found (see OriginalOpenFileLimit).
Result<OpenFileLimit> RaiseOpenFileLimit();

// The soft limit before the first RaiseOpenFileLimit, or 0 when it has not run:
// for child processes, some of which misbehave with a huge limit (they loop
// over every possible descriptor), so they get the limit the process began with.
std::uint64_t OriginalOpenFileLimit();

}  // namespace quorvane::http
