#pragma once
// Compression of the metrics answer as it is encoded: gzip through ISA-L at its
// level 1, zstd through libzstd at level 1 (its fastest regular level).
// A compressor is a ByteSink in front of another; not thread-safe.

#include <memory>

#include "common/failure.h"
#include "exposition/byte_sink.h"
#include "exposition/negotiate.h"

namespace quorvane::exposition {

class Compressor : public ByteSink {
 public:
  // Ends the compressed stream; nothing may be written afterwards.
  virtual Result<void> Finish() = 0;
};

// A compressor for gzip or zstd writing to `out`, which must outlive it. Fails
// for identity and when the library cannot set up a stream.
Result<std::unique_ptr<Compressor>> NewCompressor(Encoding encoding,
                                                  ByteSink& out);

}  // namespace quorvane::exposition
