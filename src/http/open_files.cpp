/*
 * Reads and raises the process's descriptor limit and turns a limit into a connection cap;
 * original_soft_limit keeps the first value found, for later callers.
 */
#include "http/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

namespace quorvane::http {

namespace {
std::atomic<std::uint64_t> original_soft_limit{0};
}  // namespace

Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Failure::FromErrno("getrlimit", errno);
  }
  OpenFileLimit out{limit.rlim_cur, limit.rlim_cur};
  std::uint64_t unset = 0;
  // Stores only while the value is still 0, so a second call, which finds the raised limit, cannot
  // replace the first.
  original_soft_limit.compare_exchange_strong(unset, limit.rlim_cur);
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Failure::FromErrno("setrlimit", errno);
  }
  out.after = limit.rlim_cur;
  return out;
}

std::uint64_t OriginalOpenFileLimit() { return original_soft_limit.load(); }

std::uint64_t OpenFileSoftLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

std::uint64_t ConnectionCap(std::uint64_t configured,
                            std::uint64_t soft_limit) {
  constexpr std::uint64_t kReserved = 64;
  if (configured != 0) return configured;
  if (soft_limit == 0) return std::numeric_limits<std::uint64_t>::max();
  // 1024 gives 960, 128 gives 64 and 1 gives 1; halving begins at 128, where both formulas agree.
  return soft_limit > 2 * kReserved
             ? soft_limit - kReserved
             : std::max<std::uint64_t>(soft_limit / 2, 1);
}

}  // namespace quorvane::http
