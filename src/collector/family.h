#pragma once
// What the four LVM families share: acquiring the report for one collection,
// lvm's binary reading of a flag attribute, and emitting one gauge.
//
// Stateless; thread-safe.

#include <optional>
#include <string_view>
#include <vector>

#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector::detail {

// Runs one acquisition. On failure writes "Error get JSON: <error>" to the
// plain log, reports the failure into the sink (which fails the gathering) and
// returns nothing: a failed run carries no report to go on with.
std::optional<std::vector<lvm::LvmInfo>> AcquireReport(
    const lvm::ReportSource& source, exposition::MetricSink& sink);

// A flag attribute as `lvm fullreport --binary` reads it: lvm prints the
// attribute's own word when set ("exported", "skip activation"), empty text
// when not, and "unknown" when it cannot tell; with
// report/binary_values_as_numeric it prints 1, 0 or -1 instead.
//   "" and "0" -> 0;  "unknown" and "-1" -> -1;  any other text -> 1
double BinaryFlag(std::string_view text);

inline void Emit(exposition::MetricSink& sink, const exposition::Desc& desc,
                 double value, std::string_view uuid) {
  sink.Gauge(desc, value, {uuid});
}

}  // namespace quorvane::collector::detail
