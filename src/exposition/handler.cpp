/*
 * Serves one metrics request in two stages: PrepareMetrics settles status, headers, format and
 * compression, then PreparedAnswer::WriteBody encodes the samples into the caller's sink. A failed
 * gathering becomes a 500 with a fixed text body, so WriteBody tells the cases apart by whether
 * gathered_ is set. The body runs through the answer's own compressor, if it has one, or through
 * SharedEncodings, and a tail follows as a separately compressed stream. ServeMetrics runs both
 * stages into a string.
 */
#include "exposition/handler.h"

#include "common/text.h"

namespace quorvane::exposition {

std::optional<std::string_view> FindHeader(const HeaderList& headers,
                                           std::string_view name) {
  // Binds by reference because the returned view points into the list's own string; it dangles
  // once that list is changed or destroyed.
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

MetricsAnswer PlainTextError(int status, std::string_view message) {
  MetricsAnswer answer;
  answer.status = status;
  for (const auto& [name, value] : kPlainTextErrorHeaders)
    answer.headers.emplace_back(name, value);
  answer.body = PlainTextErrorBody(message);
  return answer;
}

PreparedAnswer PrepareMetrics(const Registry& registry,
                              const MetricsRequest& request) {
  Result<Gathered> gathered = registry.Gather();
  if (!gathered) return PrepareMetrics(gathered.error(), request);
  return PrepareMetrics(std::make_shared<const Gathered>(std::move(*gathered)),
                        request);
}

PreparedAnswer PrepareMetrics(Result<std::shared_ptr<const Gathered>> gathered,
                              const MetricsRequest& request,
                              std::shared_ptr<SharedEncodings> shared,
                              std::shared_ptr<const Gathered> tail) {
  PreparedAnswer answer;
  // HEAD goes through the same negotiation, even making the compressor, so its headers match
  // GET's. Only the body sources stay unset, which makes WriteBody write nothing.
  const bool head = request.method == "HEAD";
  if (!gathered) {
    MetricsAnswer error =
        PlainTextError(500, "An error has occurred while serving metrics:\n\n" +
                                gathered.error().Text());
    answer.status_ = error.status;
    answer.headers_ = std::move(error.headers);
    if (!head) answer.fixed_body_ = std::move(error.body);
    return answer;
  }

  FormatChoice choice =
      NegotiateFormat(request.accept.value_or(std::string_view()));
  Encoding encoding = NegotiateEncoding(request.accept_encoding);
  if (encoding != Encoding::kIdentity) {
    // On the heap so that its address, which the compressor is given here, stays the same when the
    // answer is moved.
    answer.forward_ = std::make_unique<PreparedAnswer::Forward>();
    // A compressor that cannot start leaves the answer uncompressed.
    auto made = NewCompressor(encoding, *answer.forward_);
    if (made) {
      answer.compressor_ = std::move(*made);
    } else {
      // Must happen before the headers are built, or Content-Encoding would announce a compression
      // the body lacks.
      encoding = Encoding::kIdentity;
    }
  }
  answer.headers_.emplace_back("Content-Type", ContentType(choice));
  if (encoding != Encoding::kIdentity) {
    answer.headers_.emplace_back("Content-Encoding",
                                 std::string(EncodingName(encoding)));
  }
  answer.format_ = choice.format;
  answer.encoding_ = encoding;
  if (!head) {
    answer.gathered_ = std::move(*gathered);
    answer.shared_ = std::move(shared);
    answer.tail_ = std::move(tail);
  }
  return answer;
}

Result<void> PreparedAnswer::WriteBody(ByteSink& out) {
  if (!gathered_) {
    if (fixed_body_.empty()) return {};
    return out.Write(fixed_body_);
  }
  Result<void> body = {};
  if (shared_) {
    // Only the first sharer to ask for this form encodes it; the others
    // should not hold a compressor's state meanwhile. The one that encodes
    // makes its compressor afresh, alike.
    compressor_.reset();
    body = shared_->WriteBody(
        format_, encoding_,
        [this](ByteSink& sink) -> Result<void> {
          if (encoding_ != Encoding::kIdentity) {
            auto made = NewCompressor(encoding_, *forward_);
            // The headers already name this encoding, so falling back to plain bytes is no longer
            // possible and the body fails instead.
            if (!made) return made.error();
            compressor_ = std::move(*made);
          }
          return Encode(sink);
        },
        out);
  } else {
    body = Encode(out);
  }
  // The tail is appended only to a complete body; after a failure the output ends there.
  if (!body || !tail_) return body;
  return EncodeTail(out);
}

Result<void> PreparedAnswer::EncodeTail(ByteSink& out) {
  if (encoding_ == Encoding::kIdentity) {
    return exposition::Encode(*tail_, format_, out);
  }
  // Declared before the compressor, so it is destroyed after the compressor that refers to it.
  Forward forward;
  forward.target = &out;
  auto compressor = NewCompressor(encoding_, forward);
  if (!compressor) return compressor.error();
  auto encoded = exposition::Encode(*tail_, format_, **compressor);
  auto finished = (*compressor)->Finish();
  return encoded ? finished : encoded;
}

Result<void> PreparedAnswer::Encode(ByteSink& out) {
  if (!compressor_) return exposition::Encode(*gathered_, format_, out);
  // The target is known only now: the caller's sink, or the one SharedEncodings passes in. It must
  // be set before the first compressed byte comes out.
  forward_->target = &out;
  auto encoded = exposition::Encode(*gathered_, format_, *compressor_);
  // After an encoding error the stream still ends around what was written.
  auto finished = compressor_->Finish();
  return encoded ? finished : encoded;
}

size_t PreparedAnswer::BodySizeHint() const {
  // For example, 1000 samples without a tail give 1000 * 128 + 4096 = 132096 bytes, or 66048 when
  // compressed.
  if (!gathered_) return fixed_body_.size();
  // Text lines of LVM metrics run at about 90 bytes, the protobuf form a little
  // less, compressed about a third. Erring high costs only address space: pages
  // never written are never touched.
  size_t plain =
      (gathered_->sample_count() + (tail_ ? tail_->sample_count() : 0)) * 128 +
      4096;
  return compressor_ ? plain / 2 : plain;
}

MetricsAnswer ServeMetrics(const Registry& registry,
                           const MetricsRequest& request) {
  PreparedAnswer prepared = PrepareMetrics(registry, request);
  MetricsAnswer answer;
  answer.status = prepared.status();
  answer.headers = prepared.headers();
  // Asked before WriteBody, because the shared path there drops compressor_, on which the hint
  // depends.
  answer.body.reserve(prepared.BodySizeHint());
  StringSink body(answer.body);
  // What is written stays even if the encoding stops early.
  (void)prepared.WriteBody(body);
  return answer;
}

}  // namespace quorvane::exposition
