#pragma once
// Quorvane: the composite collector of the four LVM families, the one Metric
// the process registers. Each scrape runs the PV, VG, LV and PV segment
// families in that order, each acquiring the report itself (four lvm runs). A
// family whose acquisition fails has reported the failure into the sink, which
// fails the whole gathering, so the families after it are not run: one failed
// lvm run costs one run, not four. The four acquisitions of a scrape share
// their buffers (lvm::AcquisitionScope).
//
// With lvm's shared_report setting on, a scrape acquires one report with every
// record kind and the four families emit from it, in the same order and with
// the same plain-log lines as from four reports; a failed acquisition fails
// the scrape once.
//
// A scrape in which every family succeeded also gives the exporter's own
// series: quorvane_build_info{version, revision, compiler} = 1, and
// quorvane_collect_duration_seconds{family} for pv, vg, lv and pvseg, the time
// from the family's request for its report to its last sample.
//
// A scrape runs only the families both its selection and the host's
// Collection (selection.h) ask for, each emitting only its kept series; a
// family not run costs no lvm run, no records built from the report of
// another, and gives no duration sample. build_info is always there. With the
// shared report, one lvm run serves a selection of more than one family; a
// single family runs its own.
//
// Immutable once made; any number of scrapes may collect at once.

#include <memory>
#include <vector>

#include "collector/lv_exporter.h"
#include "collector/pv_exporter.h"
#include "collector/pvseg_exporter.h"
#include "collector/registry.h"
#include "collector/selection.h"
#include "collector/vg_exporter.h"
#include "exposition/metric.h"
#include "lvm/acquire.h"

namespace quorvane::collector {

class Quorvane final : public Metric {
 public:
  // `shared`: the source of the one report of a scrape when the report is
  // shared; the families' own sources must then be made with SharedPart.
  Quorvane(PvExporter pv, VgExporter vg, LvExporter lv, PvSegExporter pvseg,
           lvm::ReportSource shared = {});

  void Collect(exposition::MetricSink& sink) const override;
  void CollectSelected(exposition::MetricSink& sink,
                       const exposition::Selection& selection) const override;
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
  const lvm::ReportSource shared_;
};

// The record kinds of one family.
enum class Part { kPv, kVg, kLv, kPvSeg };

// A family's source that, while its scrape shares one report, hands the family
// its records of that report (moved out of it, or copied where a later family
// still reads them), and otherwise calls `own`.
lvm::ReportSource SharedPart(lvm::ReportSource own, Part part);

// The exposed names of the four families' series (see FamilySeries).
FamilySeries SeriesOfFamilies();

// The four families over the real `lvm`, each decoding only the records it
// reads.
std::shared_ptr<Quorvane> NewQuorvane();
// The four families over one report source.
std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source);

}  // namespace quorvane::collector
