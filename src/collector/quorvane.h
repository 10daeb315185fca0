#pragma once
// Quorvane: the composite collector of the four LVM families, the one Metric
// the process registers. Each scrape runs the PV, VG, LV and PV segment
// families in that order, each acquiring the report itself (four lvm runs). A
// family whose acquisition fails has reported the failure into the sink, which
// fails the whole gathering, so the families after it are not run: one failed
// lvm run costs one run, not four. The four acquisitions of a scrape share
// their buffers (lvm::AcquisitionScope).
//
// A scrape in which every family succeeded also gives the exporter's own
// series: quorvane_build_info{version, revision, compiler} = 1, and
// quorvane_collect_duration_seconds{family} for pv, vg, lv and pvseg, the time
// from the family's request for its report to its last sample.
//
// Immutable once made; any number of scrapes may collect at once.

#include <memory>
#include <vector>

#include "collector/lv_exporter.h"
#include "collector/pv_exporter.h"
#include "collector/pvseg_exporter.h"
#include "collector/registry.h"
#include "collector/vg_exporter.h"
#include "exposition/metric.h"
#include "lvm/acquire.h"

namespace quorvane::collector {

class Quorvane final : public Metric {
 public:
  Quorvane(PvExporter pv, VgExporter vg, LvExporter lv, PvSegExporter pvseg);

  void Collect(exposition::MetricSink& sink) const override;
  // The PV, VG, LV and PV segment descriptors, then build_info and
  // collect_duration_seconds.
  void Describe(std::vector<const exposition::Desc*>& out) const;

 private:
  exposition::Desc build_info_;
  exposition::Desc collect_duration_;
  const PvExporter pvexporter;
  const VgExporter vgexporter;
  const LvExporter lvexporter;
  const PvSegExporter pvsegexporter;
};

// The four families over the real `lvm`, each decoding only the records it
// reads.
std::shared_ptr<Quorvane> NewQuorvane();
// The four families over one report source.
std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source);

}  // namespace quorvane::collector
