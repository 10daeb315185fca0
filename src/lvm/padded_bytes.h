#pragma once
// A growable byte buffer that always keeps kPadding readable bytes after its
// end, so the JSON decoder can read it in place: a report is read from a pipe
// straight into one of these and decoded without another copy.
//
// Movable, not copyable; not thread-safe.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvane::lvm {

class PaddedBytes {
 public:
  // At least what the JSON decoder asks for; checked where it is used.
  static constexpr std::size_t kPadding = 64;

  PaddedBytes() = default;
  explicit PaddedBytes(std::string_view bytes) { Append(bytes); }
  // The bytes keep their address; the buffer moved from is left empty.
  PaddedBytes(PaddedBytes&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PaddedBytes& operator=(PaddedBytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  const char* data() const { return data_ ? data_.get() : kEmpty; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes that fit before the buffer must grow (the padding not counted).
  std::size_t capacity() const { return capacity_; }
  // Bytes readable from data(): size() plus the padding.
  std::size_t padded_size() const {
    return data_ ? capacity_ + kPadding : kPadding;
  }
  std::string_view view() const { return {data(), size_}; }

  // Room for at least `n` more bytes at the end; write into it, then Commit.
  // Growing keeps the bytes but may move them; it at least doubles the room.
  char* Reserve(std::size_t n);
  void Commit(std::size_t n);
  void Append(std::string_view bytes);
  // Keeps the room for the next bytes.
  void Clear();
  // Keeps the first `n` bytes (at most size()), for edits made in place.
  void Truncate(std::size_t n);

 private:
  // Stands in for the data of an empty buffer: kPadding zero bytes.
  static const char kEmpty[kPadding];

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  // From malloc, so that growing can realloc: a large block is then moved by
  // remapping its pages instead of copying them.
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // without the padding
};

}  // namespace quorvane::lvm
