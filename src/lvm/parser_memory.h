#pragma once
// The JSON parser's memory on a large report. Its first pass writes an index
// of every token, four bytes each: for a report of tens of MB that is tens of
// MB more, alive beside the report and the records being built from it, and it
// sets the peak of a scrape. The second pass reads the index front to back, so
// what lies behind the token being read is dead and can go back to the kernel
// while the records grow.
//
// Only the parser's index block is touched, found as the block of the exact
// size the parser asks for when it is sized for a report; when it is not found
// (another parser build, or a sanitizer's allocator) nothing is given back and
// decoding is unchanged. Not thread-safe: one decoding at a time.

#include <cstddef>
#include <cstdint>

namespace quorvane::lvm {

// While one lives, notes the largest block this thread takes with nothrow
// new[] (the parser's way of allocating). Of nested ones the innermost
// notes.
class LargestBlockWatch {
 public:
  LargestBlockWatch();
  ~LargestBlockWatch();
  LargestBlockWatch(const LargestBlockWatch&) = delete;
  LargestBlockWatch& operator=(const LargestBlockWatch&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Called by the allocation hook.
  void Saw(void* data, std::size_t size);

 private:
  LargestBlockWatch* outer_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes of the token index the parser takes when sized for `capacity` bytes.
std::size_t TokenIndexBytes(std::size_t capacity);

// Gives back the pages of a token index that the reading has passed.
class TokenIndexRelease {
 public:
  // Gives back nothing.
  TokenIndexRelease() = default;
  // `index` holds up to `entries` offsets into `text`, ascending from the
  // first pass on, for a document that has a token at each place later
  // passed to Passed.
  TokenIndexRelease(const std::uint32_t* index, std::size_t entries,
                    const char* text);

  // The reading stands on the token that starts at `at` and will never read
  // one before it again.
  void Passed(const char* at);
  // The same for the token at entry `entry` of the index.
  void PassedEntry(std::size_t entry);

  // Whether it has an index to give back.
  bool active() const { return index_ != nullptr; }
  // Bytes given back so far.
  std::size_t released() const { return released_; }

 private:
  void Release();

  const std::uint32_t* index_ = nullptr;
  std::size_t entries_ = 0;
  const char* text_ = nullptr;
  // Entries known to lie before the reading.
  std::size_t passed_ = 0;
  // Where the next release starts: the first whole large page of the index
  // not given back yet.
  std::uintptr_t from_ = 0;
  std::size_t released_ = 0;
};

}  // namespace quorvane::lvm
