#include "http/open_files.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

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

}  // namespace quorvane::http
