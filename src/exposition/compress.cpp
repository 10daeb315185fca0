#include "exposition/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <string>

namespace quorvane::exposition {
namespace {

constexpr size_t kOutChunk = 64 * 1024;

class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(ByteSink& out) : out_(out), buf_(kOutChunk, '\0') {}
  ~GzipCompressor() override {
    if (initialized_) deflateEnd(&zs_);
  }

  Result<void> Init() {
    // 15 window bits + 16: a gzip wrapper rather than zlib's.
    int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
      return Failure("gzip: cannot start a stream: " + std::to_string(rc));
    initialized_ = true;
    return {};
  }

  Result<void> Write(std::string_view bytes) override {
    return Run(bytes, Z_NO_FLUSH);
  }
  Result<void> Finish() override { return Run({}, Z_FINISH); }

 private:
  Result<void> Run(std::string_view in, int flush) {
    if (failed_) return failure_;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    while (true) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      zs_.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: stream error");
      size_t produced = buf_.size() - zs_.avail_out;
      if (produced > 0) {
        if (auto r = out_.Write(std::string_view(buf_.data(), produced)); !r) {
          return Fail(r.error());
        }
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) break;
    }
    return {};
  }
  Result<void> Fail(Failure f) {
    failed_ = true;
    failure_ = std::move(f);
    return failure_;
  }
  Result<void> Fail(const char* text) { return Fail(Failure(text)); }

  ByteSink& out_;
  std::string buf_;
  z_stream zs_{};
  bool initialized_ = false;
  bool failed_ = false;
  Failure failure_;
};

class ZstdCompressor final : public Compressor {
 public:
  explicit ZstdCompressor(ByteSink& out)
      : out_(out), cctx_(ZSTD_createCCtx()), buf_(kOutChunk, '\0') {}
  ~ZstdCompressor() override { ZSTD_freeCCtx(cctx_); }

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
    case Encoding::kGzip: {
      auto c = std::make_unique<GzipCompressor>(out);
      if (auto r = c->Init(); !r) return r.error();
      return std::unique_ptr<Compressor>(std::move(c));
    }
    case Encoding::kZstd: {
      auto c = std::make_unique<ZstdCompressor>(out);
      if (auto r = c->Init(); !r) return r.error();
      return std::unique_ptr<Compressor>(std::move(c));
    }
    case Encoding::kIdentity:
      break;
  }
  return Failure("identity needs no compressor");
}

}  // namespace quorvane::exposition
