#include "lvm/padded_bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/huge_pages.h"

namespace quorvane::lvm {

const char PaddedBytes::kEmpty[PaddedBytes::kPadding] = {};

char* PaddedBytes::Reserve(std::size_t n) {
  if (!data_ || capacity_ - size_ < n) {
    if (n > std::numeric_limits<std::size_t>::max() - kPadding - size_)
      throw std::bad_alloc();
    std::size_t wanted =
        std::max({size_ + n, capacity_ * 2, std::size_t{4096}});
    void* grown = std::realloc(data_.get(), wanted + kPadding);
    if (grown == nullptr) throw std::bad_alloc();
    (void)data_.release();
    data_.reset(static_cast<char*>(grown));
    capacity_ = wanted;
    AskForHugePages(data_.get(), capacity_ + kPadding);
    // The decoder may look at the padding; keep it defined even before the
    // first Commit.
    std::memset(data_.get() + size_, 0, kPadding);
  }
  return data_.get() + size_;
}

void PaddedBytes::Clear() {
  size_ = 0;
  // The padding after no bytes is what the last ones left there otherwise.
  if (data_) std::memset(data_.get(), 0, kPadding);
}

void PaddedBytes::Truncate(std::size_t n) {
  if (n >= size_) return;
  size_ = n;
  std::memset(data_.get() + size_, 0, kPadding);
}

void PaddedBytes::Commit(std::size_t n) {
  if (n > capacity_ - size_)
    throw std::logic_error("PaddedBytes::Commit beyond Reserve");
  size_ += n;
  // The decoder may look at the padding; keep it defined.
  std::memset(data_.get() + size_, 0, kPadding);
}

void PaddedBytes::Append(std::string_view bytes) {
  char* to = Reserve(bytes.size());
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  Commit(bytes.size());
}

}  // namespace quorvane::lvm
