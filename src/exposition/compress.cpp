/*
 * Turns a series of writes into one gzip or zstd stream and passes it to another sink. In both
 * classes Write and Finish go through a private Run, which feeds the library and hands on its
 * output in pieces of at most 64 KiB. Finish has to come last, because the libraries may hold data
 * back and the closing bytes are written only then. The first failure in Run is kept and returned
 * by later calls, since a stream with a gap cannot be continued.
 */
#include "exposition/compress.h"

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::exposition {
namespace {

constexpr size_t kOutChunk = 64 * 1024;

class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(ByteSink& out)
      : out_(out), buf_(kOutChunk, '\0'), level_buf_(ISAL_DEF_LVL1_DEFAULT) {
    // This call resets the stream's settings, so the gzip flag, level and level buffer must be set
    // after it.
    isal_deflate_init(&zs_);
    zs_.gzip_flag = IGZIP_GZIP;
    // Level 1 costs about a tenth of zlib's default level for a slightly
    // larger answer, and any gzip decoder reads it.
    zs_.level = 1;
    // The stream keeps this raw pointer, so level_buf_ must not be resized while zs_ is in use.
    zs_.level_buf = level_buf_.data();
    zs_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
  }

  Result<void> Write(std::string_view bytes) override {
    if (failed_) return failure_;
    // The library counts input in 32 bits.
    constexpr size_t kMaxIn = size_t{1} << 30;
    // An empty write never reaches the library; ending the stream is left to Finish.
    while (!bytes.empty()) {
      std::string_view piece = bytes.substr(0, kMaxIn);
      bytes.remove_prefix(piece.size());
      if (auto r = Run(piece, false); !r) return r;
    }
    return {};
  }
  Result<void> Finish() override {
    if (failed_) return failure_;
    return Run({}, true);
  }

 private:
  Result<void> Run(std::string_view in, bool last) {
    zs_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uint32_t>(in.size());
    zs_.end_of_stream = last ? 1 : 0;
    while (true) {
      zs_.next_out = reinterpret_cast<uint8_t*>(buf_.data());
      zs_.avail_out = static_cast<uint32_t>(buf_.size());
      if (int rc = isal_deflate(&zs_); rc != COMP_OK) {
        return Fail(Failure("gzip: deflate failed: " + std::to_string(rc)));
      }
      // avail_out is the space left over: if 60000 of 65536 bytes are still free, 5536 were
      // produced.
      size_t produced = buf_.size() - zs_.avail_out;
      if (produced > 0) {
        if (auto r = out_.Write(std::string_view(buf_.data(), produced)); !r) {
          return Fail(r.error());
        }
      }
      // A full output buffer may hide more output; otherwise the input is
      // taken (and, at the end, the trailer written).
      bool done = last ? zs_.internal_state.state == ZSTATE_END
                       : zs_.avail_in == 0 && zs_.avail_out != 0;
      if (done) break;
    }
    return {};
  }
  Result<void> Fail(Failure f) {
    failed_ = true;
    failure_ = std::move(f);
    return failure_;
  }

  ByteSink& out_;
  std::string buf_;
  std::vector<uint8_t> level_buf_;
  isal_zstream zs_{};
  bool failed_ = false;
  Failure failure_;
};

class ZstdCompressor final : public Compressor {
 public:
  explicit ZstdCompressor(ByteSink& out)
      : out_(out), cctx_(ZSTD_createCCtx()), buf_(kOutChunk, '\0') {}
  // ZSTD_freeCCtx accepts null, so this also works when the context could not be made.
  ~ZstdCompressor() override { ZSTD_freeCCtx(cctx_); }

  // A constructor cannot return a Result, so the steps that may fail are here. It must succeed
  // before the first Write or Finish.
  Result<void> Init() {
    if (cctx_ == nullptr) return Failure("zstd: cannot make a context");
    for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, 1},
                                std::pair{ZSTD_c_checksumFlag, 1}}) {
      size_t rc = ZSTD_CCtx_setParameter(cctx_, param, value);
      if (ZSTD_isError(rc)) {
        return Failure(std::string("zstd: ") + ZSTD_getErrorName(rc));
      }
    }
    return {};
  }

  Result<void> Write(std::string_view bytes) override {
    return Run(bytes, ZSTD_e_continue);
  }
  Result<void> Finish() override { return Run({}, ZSTD_e_end); }

 private:
  Result<void> Run(std::string_view bytes, ZSTD_EndDirective mode) {
    if (failed_) return failure_;
    // The library advances in.pos as it takes input, so this buffer is set up once, while the
    // output buffer starts afresh on each pass.
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (true) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(remaining)) {
        failed_ = true;
        failure_ =
            Failure(std::string("zstd: ") + ZSTD_getErrorName(remaining));
        return failure_;
      }
      if (out.pos > 0) {
        if (auto r = out_.Write(std::string_view(buf_.data(), out.pos)); !r) {
          failed_ = true;
          failure_ = r.error();
          return failure_;
        }
      }
      // While writing, it is enough that the input was taken, as output kept inside the library
      // comes out in a later call. At the end, a non-zero result means bytes are still waiting, so
      // the loop runs until it is zero.
      bool done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
      if (done) break;
    }
    return {};
  }

  ByteSink& out_;
  ZSTD_CCtx* cctx_;
  std::string buf_;
  bool failed_ = false;
  Failure failure_;
};

}  // namespace

Result<std::unique_ptr<Compressor>> NewCompressor(Encoding encoding,
                                                  ByteSink& out) {
  switch (encoding) {
    case Encoding::kGzip:
      return std::unique_ptr<Compressor>(std::make_unique<GzipCompressor>(out));
    case Encoding::kZstd: {
      auto c = std::make_unique<ZstdCompressor>(out);
      // On failure the unique_ptr destroys the half-made compressor, which frees its context.
      if (auto r = c->Init(); !r) return r.error();
      return std::unique_ptr<Compressor>(std::move(c));
    }
    case Encoding::kIdentity:
      break;
  }
  return Failure("identity needs no compressor");
}

}  // namespace quorvane::exposition
