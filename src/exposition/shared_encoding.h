#pragma once
// One encoding per negotiated form for the scrapes that share a gathering.
// Fifty piled-up scrapes answered from one gathering would otherwise each
// encode, compress and buffer their own copy of the same bytes. Here the first
// scrape that asks for a form (format x content-encoding) encodes it into
// immutable chunks kept with the gathering, at full speed whatever its own
// client does; every scrape reads the same chunks, waiting while they are
// made, and hands them on by reference. The bytes are the same as those of an
// unshared answer, including an encoding error that cuts the body short.
//
// Holds each form's whole body until the last sharer lets go of this object:
// only for gatherings that several scrapes share (a lone scrape streams its
// answer instead). Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "exposition/byte_sink.h"
#include "exposition/encode.h"
#include "exposition/negotiate.h"

namespace quorvane::exposition {

class SharedEncodings {
 public:
  // Bytes per shared chunk.
  static constexpr std::size_t kChunk = 256 * 1024;
  using Encoder = std::function<Result<void>(ByteSink&)>;

  // Writes the body of the form (format, encoding) to `out` through
  // ByteSink::WriteShared: made by `encode` when this is the first call for
  // that form, else the one made by the first. Returns what the encoding
  // returned, or the failure of a write to `out` (which stops only this
  // reader).
  Result<void> WriteBody(Format format, Encoding encoding,
                         const Encoder& encode, ByteSink& out);

  // Forms encoded or being encoded (for tests).
  std::size_t Forms() const;

 private:
  struct Body {
    std::vector<std::shared_ptr<const std::string>> chunks;
    bool done = false;
    Result<void> result;
  };
  class Maker;

  mutable std::mutex mu_;
  std::condition_variable grown_;
  std::map<std::pair<Format, Encoding>, std::shared_ptr<Body>> bodies_;
};

}  // namespace quorvane::exposition
