#pragma once
// The exposition handler as a pure function: one metrics request in, the answer
// out. Each call gathers the registry once and negotiates format and
// compression from the request headers; a gathering error gives the 500
// plain-text answer instead, decided before any byte of metrics exists. The
// HTTP layer only copies the answer to the wire, whole (ServeMetrics) or as the
// body is encoded (PrepareMetrics, then WriteBody), which keeps a scrape of 50
// MB of text out of memory. Thread-safe: concurrent calls run concurrent
// gatherings.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "exposition/byte_sink.h"
#include "exposition/compress.h"
#include "exposition/encode.h"
#include "exposition/gathered.h"
#include "exposition/negotiate.h"
#include "exposition/registry.h"
#include "exposition/shared_encoding.h"

namespace quorvane::exposition {

struct MetricsRequest {
  std::string_view method = "GET";
  // Header values, nullopt when the request has no such header; several lines
  // of one header joined with ", ".
  std::optional<std::string_view> accept;
  std::optional<std::string_view> accept_encoding;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (ASCII case-insensitive), or nullopt.
std::optional<std::string_view> FindHeader(const HeaderList& headers,
                                           std::string_view name);

struct MetricsAnswer {
  int status = 200;
  // In the order to send them. No Content-Length: the HTTP layer sets it (or
  // chunks) from the body.
  HeaderList headers;
  // Empty for HEAD, which gets the headers GET would get.
  std::string body;

  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// An answer whose status and headers are final and whose body is produced on
// demand. Move-only; owns the gathering.
class PreparedAnswer {
 public:
  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(headers_, name);
  }

  // Writes the body to `out` in chunks of about 64 KiB (shared ones of
  // SharedEncodings::kChunk through WriteShared): the encoded metrics,
  // compressed as negotiated, or the error text; nothing for HEAD. A failed
  // write to `out`, or an encoding error, stops the body where it is (the
  // compressed stream is still ended) and is returned. Call at most once.
  Result<void> WriteBody(ByteSink& out);

  // About how many bytes WriteBody will write, to reserve a buffer.
  size_t BodySizeHint() const;

 private:
  friend PreparedAnswer PrepareMetrics(
      Result<std::shared_ptr<const Gathered>> gathered,
      const MetricsRequest& request, std::shared_ptr<SharedEncodings> shared,
      std::shared_ptr<const Gathered> tail);
  Result<void> Encode(ByteSink& out);
  Result<void> EncodeTail(ByteSink& out);
  // Lets the compressor be made before the body's destination is known.
  struct Forward final : ByteSink {
    ByteSink* target = nullptr;
    Result<void> Write(std::string_view bytes) override {
      return target->Write(bytes);
    }
  };

  int status_ = 200;
  HeaderList headers_;
  std::shared_ptr<const Gathered> gathered_;  // none for errors and HEAD
  Format format_ = Format::kText;
  Encoding encoding_ = Encoding::kIdentity;
  std::shared_ptr<SharedEncodings> shared_;  // none when not shared
  std::shared_ptr<const Gathered> tail_;     // none without a tail
  std::unique_ptr<Forward> forward_;
  std::unique_ptr<Compressor> compressor_;
  std::string fixed_body_;
};

PreparedAnswer PrepareMetrics(const Registry& registry,
                              const MetricsRequest& request);
// The answer from a gathering made elsewhere; a failure gives the 500. With
// `shared`, the requests that share the gathering also share each form's
// encoding: the body is then handed to WriteBody's sink as shared chunks.
// With `tail`, its families are encoded for this answer alone and sent after
// the body, compressed on their own: a second gzip member or zstd frame,
// which readers take as the rest of one body (a family's samples must all be
// in one of the two).
PreparedAnswer PrepareMetrics(Result<std::shared_ptr<const Gathered>> gathered,
                              const MetricsRequest& request,
                              std::shared_ptr<SharedEncodings> shared = nullptr,
                              std::shared_ptr<const Gathered> tail = nullptr);

// Every method is served like GET; HEAD without a body.
MetricsAnswer ServeMetrics(const Registry& registry,
                           const MetricsRequest& request);

// The plain-text error form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the message and a line feed as body.
MetricsAnswer PlainTextError(int status, std::string_view message);

}  // namespace quorvane::exposition
