#pragma once
// Where encoded bytes go: a sink that takes chunks in order (a string, a
// compressor, a connection), and the buffered writer the encoders fill. A sink
// that fails a write keeps failing; what it already took stays. Neither class
// is thread-safe.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quorvane::exposition {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> Write(std::string_view bytes) = 0;
  // Bytes that other answers share and nobody changes again: a sink that can
  // keep or pass on the reference does, instead of copying.
  virtual Result<void> WriteShared(std::shared_ptr<const std::string> bytes) {
    if (!bytes) return {};
    return Write(*bytes);
  }
};

// Appends to a string the caller owns.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Result<void> Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Collects small writes into chunks for a ByteSink. Encoders ask for room for a
// whole record at once and write into it directly. After a failed flush the
// writer drops what it is given and `failure()` tells why.
class ChunkWriter {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  explicit ChunkWriter(ByteSink& sink, size_t chunk = kChunk);

  // At least `n` writable bytes at the returned position; Commit what was used.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) MakeRoom(n);
    return pos_;
  }
  void Commit(char* new_pos) { pos_ = new_pos; }

  void Append(std::string_view s) {
    char* p = Room(s.size());
    std::memcpy(p, s.data(), s.size());
    pos_ = p + s.size();
  }
  void Put(char c) { *Room(1) = c, ++pos_; }

  // Hands the buffered bytes to the sink.
  void Flush();
  bool ok() const { return ok_; }
  const Failure& failure() const { return failure_; }

 private:
  void MakeRoom(size_t n);

  ByteSink& sink_;
  size_t chunk_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  char* pos_;
  char* end_;
  bool ok_ = true;
  Failure failure_;
};

}  // namespace quorvane::exposition
