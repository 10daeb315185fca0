#include "lvm/parser_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "common/huge_pages.h"

namespace quorvane::lvm {
namespace {

thread_local LargestBlockWatch* watch = nullptr;

// Given back in whole huge pages: the index asks for them (see the hook
// below), and giving back part of one would split it.
constexpr std::uintptr_t kReleaseStep = 2 * 1024 * 1024;

}  // namespace

LargestBlockWatch::LargestBlockWatch() : outer_(watch) { watch = this; }
LargestBlockWatch::~LargestBlockWatch() { watch = outer_; }

void LargestBlockWatch::Saw(void* data, std::size_t size) {
  if (size > size_) {
    data_ = data;
    size_ = size;
  }
}

std::size_t TokenIndexBytes(std::size_t capacity) {
  // The parser's own sizing: a token per byte at most, rounded up to its
  // 64-byte blocks, and a few sentinels.
  return ((capacity + 63) / 64 * 64 + 2 + 7) * sizeof(std::uint32_t);
}

TokenIndexRelease::TokenIndexRelease(const std::uint32_t* index,
                                     std::size_t entries, const char* text)
    : index_(index), entries_(entries), text_(text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(index);
  from_ = (begin + kReleaseStep - 1) / kReleaseStep * kReleaseStep;
}

void TokenIndexRelease::Passed(const char* at) {
  if (index_ == nullptr) return;
  const auto offset = static_cast<std::uint64_t>(at - text_);
  // Walked entry by entry, never past the token at `at`: the index ends at the
  // document's last token, and what follows it is not an index.
  while (passed_ < entries_ && index_[passed_] < offset) ++passed_;
  Release();
}

void TokenIndexRelease::PassedEntry(std::size_t entry) {
  if (index_ == nullptr) return;
  passed_ = std::max(passed_, std::min(entry, entries_));
  Release();
}

void TokenIndexRelease::Release() {
  const auto end = reinterpret_cast<std::uintptr_t>(index_ + passed_) /
                   kReleaseStep * kReleaseStep;
  if (end <= from_) return;
  if (::madvise(reinterpret_cast<void*>(from_), end - from_, MADV_DONTNEED) ==
      0) {
    released_ += end - from_;
  }
  from_ = end;
}

}  // namespace quorvane::lvm

#if !defined(__SANITIZE_ADDRESS__)
// The JSON parser takes its state with nothrow new[]: an index of every token
// of a report of tens of MB, made anew for each scrape. Faulting that in 4 KiB
// pages costs more than the parsing, so large blocks ask for huge pages too.
// From malloc, as the default form, so the default delete[] frees it. (The
// address sanitizer keeps its own form, which checks that pairing.)
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  void* data = std::malloc(size == 0 ? 1 : size);
  if (data != nullptr) {
    quorvane::AskForHugePages(data, size);
    if (quorvane::lvm::watch != nullptr) quorvane::lvm::watch->Saw(data, size);
  }
  return data;
}
#endif
