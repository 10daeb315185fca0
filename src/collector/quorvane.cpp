#include "collector/quorvane.h"

#include <utility>

namespace quorvane::collector {

Quorvane::Quorvane(PvExporter pv, VgExporter vg, LvExporter lv,
                   PvSegExporter pvseg)
    : pvexporter(std::move(pv)),
      vgexporter(std::move(vg)),
      lvexporter(std::move(lv)),
      pvsegexporter(std::move(pvseg)) {}

void Quorvane::Collect(exposition::MetricSink& sink) const {
  lvm::AcquisitionScope shared_buffers;
  if (!pvexporter.PvCollect(sink)) return;
  if (!vgexporter.VgCollect(sink)) return;
  if (!lvexporter.Collect(sink)) return;
  (void)pvsegexporter.PvSegCollect(sink);
}

void Quorvane::Describe(std::vector<const exposition::Desc*>& out) const {
  pvexporter.Describe(out);
  vgexporter.Describe(out);
  lvexporter.Describe(out);
  pvsegexporter.Describe(out);
}

std::shared_ptr<Quorvane> NewQuorvane() {
  return std::make_shared<Quorvane>(NewPvExporter(), NewVgExporter(),
                                    NewLvExporter(), NewPvSegExporter());
}

std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source) {
  auto pv = NewPvExporter(source);
  auto vg = NewVgExporter(source);
  auto lv = NewLvExporter(source);
  auto pvseg = NewPvSegExporter(std::move(source));
  return std::make_shared<Quorvane>(std::move(pv), std::move(vg), std::move(lv),
                                    std::move(pvseg));
}

}  // namespace quorvane::collector
