#pragma once
// The exposition encoders: the Prometheus text format 0.0.4 and the three
// Protocol Buffers forms of io.prometheus.client.MetricFamily. Pure functions
// of a Gathered; thread-safe as long as each call has its own sink.

#include <string>

#include "common/failure.h"
#include "exposition/byte_sink.h"
#include "exposition/gathered.h"

namespace quorvane::exposition {

enum class Format {
  kText,            // text/plain; version=0.0.4
  kProtoDelimited,  // each family length-delimited, binary
  kProtoText,     // each family in the protobuf text format, then a blank line
  kProtoCompact,  // each family in the one-line protobuf text form, then "\n"
};

// Writes every family of `g`, in order, to `out`. A failed write stops the
// encoding and is returned; what the sink took before stays.
Result<void> Encode(const Gathered& g, Format format, ByteSink& out);

// Encode into a string (a string sink cannot fail).
std::string EncodeToString(const Gathered& g, Format format);

}  // namespace quorvane::exposition
