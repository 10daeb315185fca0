#pragma once
// What the four LVM families share: acquiring the report for one collection,
// the conversions their lists name (lvm/fields.h), and emitting one gauge.
//
// Stateless; thread-safe.

#include <bitset>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/convert.h"
#include "lvm/fields.h"
#include "lvm/report.h"

// Expanding a gauge list into a family's parts: its export steps as
// enumerators (kLvSize, ...) and its number of gauges.
#define QUORVANE_COLLECTOR_STEP(step, ...) k##step,
#define QUORVANE_COLLECTOR_COUNT(...) +1

namespace quorvane::collector::detail {

// The series of one family that a collection emits: bit i for the gauge of
// step i, bit kGauges for the family's info series. Wide enough for the
// longest list (the LVs'); each family checks that it fits.
using SeriesMask = std::bitset<128>;
inline const SeriesMask kAllSeries = SeriesMask().set();

// Runs one acquisition. On failure writes "Error get JSON: <error>" to the
// plain log, reports the failure into the sink (which fails the gathering) and
// returns nothing: a failed run carries no report to go on with.
std::optional<std::vector<lvm::LvmInfo>> AcquireReport(
    const lvm::ReportSource& source, exposition::MetricSink& sink);

// When the first acquisition that AcquireReport ran on this thread since the
// last reset ended: the oldest data of a scrape's answer. Reset by the
// composite collector at the start of each scrape.
void ResetFirstReportEnd();
std::optional<std::chrono::steady_clock::time_point> FirstReportEnd();

// A flag attribute as `lvm fullreport --binary` reads it: lvm prints the
// attribute's own word when set ("exported", "skip activation"), empty text
// when not, and "unknown" when it cannot tell; with
// report/binary_values_as_numeric it prints 1, 0 or -1 instead.
//   "" and "0" -> 0;  "unknown" and "-1" -> -1;  any other text -> 1
double BinaryFlag(std::string_view text);

// The conversions of the lists, by the names they give them.
inline double ReadSize(std::string_view text) { return lvm::parseSize(text); }
inline double ReadNumber(std::string_view text) {
  return lvm::parseString(text);
}
inline double ReadFlag(std::string_view text) { return BinaryFlag(text); }
inline double ReadTime(std::string_view text) {
  return lvm::parseTimeStamp(text);
}
// lvm prints "auto" or a size with units ("128.00k").
double ReadReadAhead(std::string_view text);
// lvm prints "unmanaged" or the target number of metadata copies.
double ReadMdaCopies(std::string_view text);

inline void Emit(exposition::MetricSink& sink, const exposition::Desc& desc,
                 double value, std::string_view uuid) {
  sink.Gauge(desc, value, {uuid});
}

}  // namespace quorvane::collector::detail
