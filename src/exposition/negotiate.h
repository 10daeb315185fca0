#pragma once
// Content negotiation of the metrics answer: the format from the Accept header
// and the compression from Accept-Encoding. Pure functions, thread-safe; they
// accept any bytes and never fail (what does not parse is skipped).
//
// Several header lines of one name are passed joined with ", ", as HTTP allows.

#include <optional>
#include <string>
#include <string_view>

#include "exposition/encode.h"

namespace quorvane::exposition {

struct FormatChoice {
  Format format = Format::kText;
  // "underscores", "allow-utf-8", "dots" or "values"; static text.
  std::string_view escaping = "underscores";
};

// Entries are ordered by quality, highest first, then specific types before
// wildcards, then as written; entries with quality 0 are refusals and take no
// part. The first entry for the protobuf MetricFamily type with a known
// encoding, or for text/plain with no version or version 0.0.4, chooses;
// without one the text format is used. The escaping scheme is the last valid
// "escaping" parameter among the entries read up to and including the chosen
// one.
FormatChoice NegotiateFormat(std::string_view accept);

// The Content-Type of a choice, e.g.
// "text/plain; version=0.0.4; charset=utf-8; escaping=underscores".
std::string ContentType(const FormatChoice& choice);

enum class Encoding { kIdentity, kGzip, kZstd };

// "identity", "gzip", "zstd".
std::string_view EncodingName(Encoding encoding);

// Weighs the offers identity, gzip, zstd in that order: an offer is taken when
// an entry names it, or is "*", with a quality above the best so far, so equal
// qualities keep the earlier offer. No header, or a best quality of 0, gives
// identity.
Encoding NegotiateEncoding(std::optional<std::string_view> accept_encoding);

namespace detail {
// An RFC 9110 qvalue: "0" to "1" with up to any number of decimals ("0.5",
// "1.000"); nullopt for anything else.
std::optional<double> ParseQuality(std::string_view text);
}  // namespace detail

}  // namespace quorvane::exposition
