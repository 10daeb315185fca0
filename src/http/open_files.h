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
// over every possible descriptor), so they get the limit the process began
// with.
std::uint64_t OriginalOpenFileLimit();

// The soft limit now, or 0 when it cannot be read.
std::uint64_t OpenFileSoftLimit();

// The connections a server may hold open: the configured number, or when
// none is given (0) the soft limit less 64 descriptors kept for everything
// else (a handler's files and a child's pipes), under a small limit half of
// it and never less than 1. With neither known: no cap (the largest number).
std::uint64_t ConnectionCap(std::uint64_t configured, std::uint64_t soft_limit);

}  // namespace quorvane::http
