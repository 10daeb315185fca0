#pragma once
// The physical volume family: one gauge per row of the PV list (lvm/fields.h)
// for every PV record of the LVM report, each labelled pv_uuid. Exposed names
// carry the namespace twice (pv_pv_free).
//
// Each PV also gives pv_pv_info (value 1) labelled with its name and its VG's
// UUID and name: the first VG record of its report element, empty for
// orphans.
//
// Immutable once made; any number of collections may run at once. The
// descriptors must outlive every gathering that used them.

#include <array>
#include <cstddef>
#include <vector>

#include "collector/family.h"
#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector {

class PvExporter {
 public:
  // The export steps, one per gauge, in the list's order.
  enum Step : std::size_t { QUORVANE_LVM_PV_GAUGES(QUORVANE_COLLECTOR_STEP) };
  static constexpr std::size_t kGauges =
      0 QUORVANE_LVM_PV_GAUGES(QUORVANE_COLLECTOR_COUNT);
  static_assert(kGauges < detail::SeriesMask().size());

  explicit PvExporter(lvm::ReportSource source);

  // The descriptors in the list's order, then pv_pv_info.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Runs PvCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // As Collect, emitting only the series whose bit is set in `kept` (the
  // gauges by step, then the info series, if the family has one).
  bool Collect(exposition::MetricSink& sink,
               const detail::SeriesMask& kept) const;
  // One collection: acquires the report and emits every PV's gauges in the
  // list's order. Returns false when the acquisition failed; the failure is
  // then in the sink and on the plain log, and nothing was emitted.
  bool PvCollect(exposition::MetricSink& sink) const;
  bool PvCollect(exposition::MetricSink& sink,
                 const detail::SeriesMask& kept) const;

 private:
  lvm::ReportSource source_;
  std::array<exposition::Desc, kGauges> descs_;
  exposition::Desc info_;
};

// The family over the given report source (by default the real `lvm`, of
// which it keeps its records and the VGs they belong to).
PvExporter NewPvExporter(lvm::ReportSource source = lvm::DefaultReportSource(
                             lvm::RecordKinds::kPv | lvm::RecordKinds::kVg));

}  // namespace quorvane::collector
