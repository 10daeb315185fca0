#include "collector/pvseg_exporter.h"

#include <string>
#include <utility>

#include "collector/family.h"
#include "lvm/convert.h"

namespace quorvane::collector {
namespace {

constexpr std::string_view kNamespace = "pvseg";

exposition::Desc PvSegDesc(std::string_view name, std::string help) {
  return exposition::NewDesc(kNamespace, "", name, std::move(help),
                             {"pv_uuid", "lv_uuid", "pvseg_start"});
}

// Bytes per extent of the element's segments. An element without a VG holds
// only orphan PVs, whose single free segment has no extents to scale.
double ExtentSize(const lvm::LvmInfo& element) {
  if (element.VG.empty()) return 1;
  return lvm::parseSize(element.VG.front().Vg_extent_size);
}

}  // namespace

PvSegExporter::PvSegExporter(lvm::ReportSource source)
    : source_(std::move(source)) {
  // Made size first, start second; stored the other way round.
  pvseg_size = PvSegDesc("pvseg_size_bytes", "Size of PV Segment");
  pvseg_start =
      PvSegDesc("pvseg_start",
                "Offset to the start of PV Segment on the underlying device");
}

void PvSegExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  out.insert(out.end(), {&pvseg_start, &pvseg_size});
}

bool PvSegExporter::Collect(exposition::MetricSink& sink) const {
  return PvSegCollect(sink);
}

bool PvSegExporter::PvSegCollect(exposition::MetricSink& sink) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  for (const lvm::LvmInfo& element : *report) {
    if (element.PVSEG.empty()) continue;
    const double extent_size = ExtentSize(element);
    for (const lvm::PvSegInfo& seg : element.PVSEG) {
      exportPvSegSize(sink, seg, extent_size);
      exportPvSegStart(sink, seg);
    }
  }
  return true;
}

void PvSegExporter::exportPvSegSize(exposition::MetricSink& sink,
                                    const lvm::PvSegInfo& seg,
                                    double extent_size) const {
  sink.Gauge(pvseg_size, lvm::parseSize(seg.Pvseg_size) * extent_size,
             {seg.Pv_uuid, seg.Lv_uuid, seg.Pvseg_start});
}

void PvSegExporter::exportPvSegStart(exposition::MetricSink& sink,
                                     const lvm::PvSegInfo& seg) const {
  sink.Gauge(pvseg_start, lvm::parseString(seg.Pvseg_start),
             {seg.Pv_uuid, seg.Lv_uuid, seg.Pvseg_start});
}

PvSegExporter NewPvSegExporter(lvm::ReportSource source) {
  return PvSegExporter(std::move(source));
}

}  // namespace quorvane::collector
