#pragma once
// The physical volume segment family: one gauge per row of the PVSEG list
// (lvm/fields.h) for every segment of the LVM report, labelled pv_uuid, lv_uuid
// and pvseg_start. lvm reports segments in extents; the size is scaled by the
// extent size of the segment's VG. The start label keeps two free areas of one
// PV (lv_uuid "") and two segments of one LV on one PV apart.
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

class PvSegExporter {
 public:
  // The export steps, one per gauge, in the list's order.
  enum Step : std::size_t {
    QUORVANE_LVM_PVSEG_GAUGES(QUORVANE_COLLECTOR_STEP)
  };
  static constexpr std::size_t kGauges =
      0 QUORVANE_LVM_PVSEG_GAUGES(QUORVANE_COLLECTOR_COUNT);
  static_assert(kGauges < detail::SeriesMask().size());

  explicit PvSegExporter(lvm::ReportSource source);

  // The descriptors in the list's order.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Runs PvSegCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // As Collect, emitting only the series whose bit is set in `kept` (the
  // gauges by step, then the info series, if the family has one).
  bool Collect(exposition::MetricSink& sink,
               const detail::SeriesMask& kept) const;
  // One collection: acquires the report and emits every segment's gauges in
  // the list's order. Returns false when the acquisition failed; the failure
  // is then in the sink and on the plain log, and nothing was emitted.
  bool PvSegCollect(exposition::MetricSink& sink) const;
  bool PvSegCollect(exposition::MetricSink& sink,
                    const detail::SeriesMask& kept) const;

 private:
  lvm::ReportSource source_;
  std::array<exposition::Desc, kGauges> descs_;
};

// The family over the given report source (by default the real `lvm`, of
// which it keeps the segments and the VGs that give their extent size).
PvSegExporter NewPvSegExporter(
    lvm::ReportSource source = lvm::DefaultReportSource(
        lvm::RecordKinds::kPvSeg | lvm::RecordKinds::kVg));

}  // namespace quorvane::collector
