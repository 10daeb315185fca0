/*
 * Turns each PV record of an LVM report into gauge samples and one info sample that names its VG.
 * The public calls all lead to the masked PvCollect, which acquires the report, pairs each
 * element's PVs with that element's first VG and emits what the mask keeps. The descriptors are
 * built once in the constructor and only read afterwards.
 */
#include "collector/pv_exporter.h"

#include <string>
#include <utility>

namespace quorvane::collector {
namespace {

exposition::Desc PvDesc(std::string_view name, std::string help) {
  return exposition::NewDesc("pv", "", name, std::move(help), {"pv_uuid"});
}

// Only names and relations, never state, so that its series do not churn.
exposition::Desc InfoDesc() {
  return exposition::NewDesc(
      "pv", "", "pv_info",
      "Names of the physical volume and of its volume group (empty for an "
      "orphan); value 1. Join on pv_uuid.",
      {"pv_uuid", "pv_name", "vg_uuid", "vg_name"});
}

}  // namespace

// Makes one array initializer per list row, in list order, so that descs_[k##step] is the
// descriptor of that same row.
#define QUORVANE_DESC(step, key, Field, gauge, conversion, help) \
  PvDesc(gauge, help),

PvExporter::PvExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      descs_{QUORVANE_LVM_PV_GAUGES(QUORVANE_DESC)},
      info_(InfoDesc()) {}
#undef QUORVANE_DESC

void PvExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  for (const auto& desc : descs_) out.push_back(&desc);
  out.push_back(&info_);
}

bool PvExporter::Collect(exposition::MetricSink& sink) const {
  return PvCollect(sink);
}

bool PvExporter::Collect(exposition::MetricSink& sink,
                         const detail::SeriesMask& kept) const {
  return PvCollect(sink, kept);
}

bool PvExporter::PvCollect(exposition::MetricSink& sink) const {
  return PvCollect(sink, detail::kAllSeries);
}

bool PvExporter::PvCollect(exposition::MetricSink& sink,
                           const detail::SeriesMask& kept) const {
  auto report = detail::AcquireReport(source_, sink);
  // A failed run ends here before any gauge, so the sink never holds a part of this family from
  // it.
  if (!report) return false;
  // Element by element, in the order the flattened list has.
  for (const lvm::LvmInfo& element : *report) {
    static const lvm::VgInfo kNoVg;
    // Orphan PVs come in an element without a VG; the empty record then supplies their VG labels.
    const lvm::VgInfo& vg = element.VG.empty() ? kNoVg : element.VG.front();
    for (const lvm::PvInfo& pv : element.PV) {
#define QUORVANE_EMIT(step, key, Field, gauge, conversion, help)            \
  if (kept[k##step])                                                        \
    detail::Emit(sink, descs_[k##step], detail::Read##conversion(pv.Field), \
                 pv.Pv_uuid);
      QUORVANE_LVM_PV_GAUGES(QUORVANE_EMIT)
#undef QUORVANE_EMIT
      if (kept[kGauges])
        sink.Gauge(info_, 1, {pv.Pv_uuid, pv.Pv_name, vg.Vg_uuid, vg.Vg_name});
    }
  }
  return true;
}

PvExporter NewPvExporter(lvm::ReportSource source) {
  return PvExporter(std::move(source));
}

}  // namespace quorvane::collector
