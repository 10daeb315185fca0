#include "collector/pv_exporter.h"

#include <string>
#include <utility>

namespace quorvane::collector {
namespace {

exposition::Desc PvDesc(std::string_view name, std::string help) {
  return exposition::NewDesc("pv", "", name, std::move(help), {"pv_uuid"});
}

}  // namespace

#define QUORVANE_DESC(step, key, Field, gauge, conversion, help) \
  PvDesc(gauge, help),

PvExporter::PvExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      descs_{QUORVANE_LVM_PV_GAUGES(QUORVANE_DESC)} {}
#undef QUORVANE_DESC

void PvExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  for (const auto& desc : descs_) out.push_back(&desc);
}

bool PvExporter::Collect(exposition::MetricSink& sink) const {
  return PvCollect(sink);
}

bool PvExporter::PvCollect(exposition::MetricSink& sink) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  // Element by element, in the order the flattened list has.
  for (const lvm::LvmInfo& element : *report) {
    for (const lvm::PvInfo& pv : element.PV) {
#define QUORVANE_EMIT(step, key, Field, gauge, conversion, help)          \
  detail::Emit(sink, descs_[k##step], detail::Read##conversion(pv.Field), \
               pv.Pv_uuid);
      QUORVANE_LVM_PV_GAUGES(QUORVANE_EMIT)
#undef QUORVANE_EMIT
    }
  }
  return true;
}

PvExporter NewPvExporter(lvm::ReportSource source) {
  return PvExporter(std::move(source));
}

}  // namespace quorvane::collector
