/*
 * Turns each PV segment of an LVM report into gauge samples, scaling extent counts by the extent
 * size of the element's VG. PvSegCollect works out that size once per element and hands it to the
 * reader each list row names. The family has no info series, so its mask bits are the gauge steps
 * alone.
 */
#include "collector/pvseg_exporter.h"

#include <string>
#include <utility>

namespace quorvane::collector {
namespace {

exposition::Desc PvSegDesc(std::string_view name, std::string help) {
  return exposition::NewDesc("pvseg", "", name, std::move(help),
                             {"pv_uuid", "lv_uuid", "pvseg_start"});
}

// Bytes per extent of the element's segments. An element without a VG holds
// only orphan PVs, whose single free segment has no extents to scale.
double ExtentSize(const lvm::LvmInfo& element) {
  if (element.VG.empty()) return 1;
  return lvm::parseSize(element.VG.front().Vg_extent_size);
}

// The list's conversions as a segment reads them: only extents need the
// extent size.
double ReadNumber(std::string_view text, double) {
  // The unnamed second parameter gives both readers one signature, as the emit macro passes the
  // extent size to whichever a row names.
  return detail::ReadNumber(text);
}
double ReadExtents(std::string_view text, double extent_size) {
  // With an extent size of 4194304, a text read as 25 gives 25 * 4194304 = 104857600.
  return lvm::parseSize(text) * extent_size;
}

}  // namespace

#define QUORVANE_DESC(step, key, Field, gauge, conversion, help) \
  PvSegDesc(gauge, help),

PvSegExporter::PvSegExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      descs_{QUORVANE_LVM_PVSEG_GAUGES(QUORVANE_DESC)} {}
#undef QUORVANE_DESC

void PvSegExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  for (const auto& desc : descs_) out.push_back(&desc);
}

bool PvSegExporter::Collect(exposition::MetricSink& sink) const {
  return PvSegCollect(sink);
}

bool PvSegExporter::Collect(exposition::MetricSink& sink,
                            const detail::SeriesMask& kept) const {
  return PvSegCollect(sink, kept);
}

bool PvSegExporter::PvSegCollect(exposition::MetricSink& sink) const {
  return PvSegCollect(sink, detail::kAllSeries);
}

bool PvSegExporter::PvSegCollect(exposition::MetricSink& sink,
                                 const detail::SeriesMask& kept) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  for (const lvm::LvmInfo& element : *report) {
    // Skipped before ExtentSize, so no extent size is parsed for an element without segments.
    if (element.PVSEG.empty()) continue;
    const double extent_size = ExtentSize(element);
    for (const lvm::PvSegInfo& seg : element.PVSEG) {
// Read##conversion finds the two-argument readers of this file, not those in detail: a conversion
// newly used in the PVSEG list needs such a reader above.
#define QUORVANE_EMIT(step, key, Field, gauge, conversion, help)          \
  if (kept[k##step])                                                      \
    sink.Gauge(descs_[k##step], Read##conversion(seg.Field, extent_size), \
               {seg.Pv_uuid, seg.Lv_uuid, seg.Pvseg_start});
      QUORVANE_LVM_PVSEG_GAUGES(QUORVANE_EMIT)
#undef QUORVANE_EMIT
    }
  }
  return true;
}

PvSegExporter NewPvSegExporter(lvm::ReportSource source) {
  return PvSegExporter(std::move(source));
}

}  // namespace quorvane::collector
