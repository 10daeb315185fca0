/*
 * Gathers encoder output in one buffer and passes it to the sink when room runs out or Flush is
 * called.
 */
#include "exposition/byte_sink.h"

namespace quorvane::exposition {

ChunkWriter::ChunkWriter(ByteSink& sink, size_t chunk)
    : sink_(sink), chunk_(chunk), buf_(new char[chunk]), cap_(chunk) {
  pos_ = buf_.get();
  end_ = pos_ + cap_;
}

void ChunkWriter::Flush() {
  size_t used = static_cast<size_t>(pos_ - buf_.get());
  // Rewinding comes before the checks, so after a failure the buffer is reused and its bytes
  // dropped.
  pos_ = buf_.get();
  if (used == 0 || !ok_) return;
  if (auto r = sink_.Write(std::string_view(buf_.get(), used)); !r) {
    ok_ = false;
    failure_ = r.error();
  }
}

void ChunkWriter::MakeRoom(size_t n) {
  Flush();
  // With 65536-byte chunks, a request for 100000 gives 131072 bytes and one for 200000 gives
  // 200000.
  if (n > cap_) {
    // A record larger than a chunk (huge label values): one bigger buffer.
    cap_ = n > 2 * chunk_ ? n : 2 * chunk_;
    buf_.reset(new char[cap_]);
    pos_ = buf_.get();
  }
  end_ = buf_.get() + cap_;
}

}  // namespace quorvane::exposition
