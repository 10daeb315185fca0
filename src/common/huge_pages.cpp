#include "common/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quorvane {
namespace {

constexpr std::size_t kHugePagesFrom = 4 * 1024 * 1024;
// Between two looks at the stop request.
constexpr std::uintptr_t kFaultInStep = 2 * 1024 * 1024;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

}  // namespace

void AskForHugePages(void* data, std::size_t size) {
  if (data == nullptr || size < kHugePagesFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void FaultIn(void* data, std::size_t size, const std::stop_token& stop) {
  if (data == nullptr || size == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The pages holding the block's bytes, all of its mapping.
  auto at = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
  bool populate = true;
  while (at < end && !stop.stop_requested()) {
    const auto to = std::min(end, (at + kFaultInStep) & ~(kFaultInStep - 1));
    if (populate && ::madvise(reinterpret_cast<void*>(at), to - at,
                              MADV_POPULATE_WRITE) != 0) {
      // A kernel before 5.14 does not know the advice: write each page as it
      // stands. Any other failure (no memory) is left to the block's user.
      if (errno != EINVAL) return;
      populate = false;
    }
    if (!populate) {
      for (auto p = at; p < to; p += page) {
        volatile char* byte = reinterpret_cast<char*>(p);
        *byte = *byte;
      }
    }
    at = to;
  }
}

}  // namespace quorvane
