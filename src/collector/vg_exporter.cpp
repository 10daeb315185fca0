/*
 * Emits one gauge per listed field for every volume group in a report, plus an info series that
 * carries the name. The gauge list macro is expanded once to build the descriptors and once to
 * emit, so Step values, descs_ positions and mask bits agree. Every Collect overload ends in the
 * two-argument VgCollect, which acquires the report itself.
 */
#include "collector/vg_exporter.h"

#include <string>
#include <utility>

namespace quorvane::collector {
namespace {

exposition::Desc VgDesc(std::string_view name, std::string help) {
  return exposition::NewDesc("vg", "", name, std::move(help), {"vg_uuid"});
}

// Only names and relations, never state, so that its series do not churn.
exposition::Desc InfoDesc() {
  return exposition::NewDesc(
      "vg", "", "vg_info",
      "Names of the volume group; value 1. Join on vg_uuid.",
      {"vg_uuid", "vg_name"});
}

}  // namespace

// The step and the other unused arguments are dropped here; only the order of expansion places a
// descriptor at its Step index.
#define QUORVANE_DESC(step, key, Field, gauge, conversion, help) \
  VgDesc(gauge, help),

VgExporter::VgExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      descs_{QUORVANE_LVM_VG_GAUGES(QUORVANE_DESC)},
      info_(InfoDesc()) {}
#undef QUORVANE_DESC

// Hands out pointers into this object, which therefore has to stay at its address while they are
// used.
void VgExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  for (const auto& desc : descs_) out.push_back(&desc);
  out.push_back(&info_);
}

bool VgExporter::Collect(exposition::MetricSink& sink) const {
  return VgCollect(sink);
}

bool VgExporter::Collect(exposition::MetricSink& sink,
                         const detail::SeriesMask& kept) const {
  return VgCollect(sink, kept);
}

bool VgExporter::VgCollect(exposition::MetricSink& sink) const {
  return VgCollect(sink, detail::kAllSeries);
}

bool VgExporter::VgCollect(exposition::MetricSink& sink,
                           const detail::SeriesMask& kept) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  // Element by element, in the order the flattened list has.
  for (const lvm::LvmInfo& element : *report) {
    for (const lvm::VgInfo& vg : element.VG) {
// Expands to one test per gauge, so a series masked out is neither read nor sent. The info series
// uses bit kGauges, the first one after the gauges.
#define QUORVANE_EMIT(step, key, Field, gauge, conversion, help)            \
  if (kept[k##step])                                                        \
    detail::Emit(sink, descs_[k##step], detail::Read##conversion(vg.Field), \
                 vg.Vg_uuid);
      QUORVANE_LVM_VG_GAUGES(QUORVANE_EMIT)
#undef QUORVANE_EMIT
      if (kept[kGauges]) sink.Gauge(info_, 1, {vg.Vg_uuid, vg.Vg_name});
    }
  }
  return true;
}

VgExporter NewVgExporter(lvm::ReportSource source) {
  return VgExporter(std::move(source));
}

}  // namespace quorvane::collector
