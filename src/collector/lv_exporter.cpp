/*
 * Turns each LV record of an LVM report into gauge samples and one info sample. The gauge list is
 * expanded twice here, into the descriptors and into the emitting statements, and once in the
 * header into the step enumerators; their indexes agree because all three come from the same list.
 * Both public Collect overloads end in the masked LvCollect, which gets the report from
 * detail::AcquireReport and walks it.
 */
#include "collector/lv_exporter.h"

#include <string>
#include <utility>

#include "log/plain_log.h"

namespace quorvane::collector {
namespace {

exposition::Desc LvDesc(std::string_view name, std::string help) {
  return exposition::NewDesc("lv", "", name, std::move(help), {"lv_uuid"});
}

// Only names and relations, never state, so that its series do not churn.
exposition::Desc InfoDesc() {
  return exposition::NewDesc(
      "lv", "", "lv_info",
      "Names of the logical volume; value 1. Join on lv_uuid.",
      {"lv_uuid", "lv_name", "lv_full_name", "vg_uuid", "vg_name", "lv_layout",
       "lv_role", "pool_lv", "origin"});
}

}  // namespace

#define QUORVANE_DESC(step, key, Field, gauge, conversion, help) \
  LvDesc(gauge, help),

LvExporter::LvExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      descs_{QUORVANE_LVM_LV_GAUGES(QUORVANE_DESC)},
      info_(InfoDesc()) {}
#undef QUORVANE_DESC

void LvExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  // The pointers refer to members of this object, so describe an exporter only once it stands in
  // its final place, not before moving it.
  for (const auto& desc : descs_) out.push_back(&desc);
  out.push_back(&info_);
}

bool LvExporter::Collect(exposition::MetricSink& sink) const {
  log::plain::Println("run here Collect");
  return LvCollect(sink);
}

bool LvExporter::Collect(exposition::MetricSink& sink,
                         const detail::SeriesMask& kept) const {
  log::plain::Println("run here Collect");
  return LvCollect(sink, kept);
}

bool LvExporter::LvCollect(exposition::MetricSink& sink) const {
  return LvCollect(sink, detail::kAllSeries);
}

bool LvExporter::LvCollect(exposition::MetricSink& sink,
                           const detail::SeriesMask& kept) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  // Element by element, in the order the flattened list has, without a
  // second copy of what runs to tens of MB of records on a large host.
  for (const lvm::LvmInfo& element : *report) {
    static const lvm::VgInfo kNoVg;
    // An element without a VG record falls back to the static empty record, so the reference stays
    // valid for the whole element.
    const lvm::VgInfo& vg = element.VG.empty() ? kNoVg : element.VG.front();
    for (const lvm::LvInfo& lv : element.LV) {
// Expands to one if statement per list row; a cleared bit skips the text conversion as well as the
// sample.
#define QUORVANE_EMIT(step, key, Field, gauge, conversion, help)            \
  if (kept[k##step])                                                        \
    detail::Emit(sink, descs_[k##step], detail::Read##conversion(lv.Field), \
                 lv.Lv_uuid);
      QUORVANE_LVM_LV_GAUGES(QUORVANE_EMIT)
#undef QUORVANE_EMIT
      if (kept[kGauges])
        sink.Gauge(
            info_, 1,
            {lv.Lv_uuid, lv.Lv_name, lv.Lv_full_name, vg.Vg_uuid, vg.Vg_name,
             lv.Lv_layout, lv.Lv_role, lv.Pool_lv, lv.Origin});
    }
  }
  return true;
}

LvExporter NewLvExporter(lvm::ReportSource source) {
  return LvExporter(std::move(source));
}

}  // namespace quorvane::collector
