#pragma once
// The logical volume family: one gauge per row of the LV list (lvm/fields.h)
// for every LV record of the LVM report, each labelled lv_uuid. Exposed names
// carry the namespace twice (lv_lv_size_bytes).
//
// Each LV also gives lv_lv_info (value 1) labelled with its names, layout and
// role, its VG (the first VG record of its report element), its thin pool and
// its origin, as lvm prints them (hidden LVs keep their brackets).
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

class LvExporter {
 public:
  // The export steps, one per gauge, in the list's order.
  enum Step : std::size_t { QUORVANE_LVM_LV_GAUGES(QUORVANE_COLLECTOR_STEP) };
  static constexpr std::size_t kGauges =
      0 QUORVANE_LVM_LV_GAUGES(QUORVANE_COLLECTOR_COUNT);
  static_assert(kGauges < detail::SeriesMask().size());

  explicit LvExporter(lvm::ReportSource source);

  // The descriptors in the list's order, then lv_lv_info.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Writes "run here Collect" to the plain log, then runs LvCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // As Collect, emitting only the series whose bit is set in `kept` (the
  // gauges by step, then the info series, if the family has one).
  bool Collect(exposition::MetricSink& sink,
               const detail::SeriesMask& kept) const;
  // One collection: acquires the report and emits every LV's gauges in the
  // list's order. Returns false when the acquisition failed; the failure is
  // then in the sink and on the plain log, and nothing was emitted.
  bool LvCollect(exposition::MetricSink& sink) const;
  bool LvCollect(exposition::MetricSink& sink,
                 const detail::SeriesMask& kept) const;

 private:
  lvm::ReportSource source_;
  std::array<exposition::Desc, kGauges> descs_;
  exposition::Desc info_;
};

// The family over the given report source (by default the real `lvm`, of
// which it keeps its records and the VGs they belong to).
LvExporter NewLvExporter(lvm::ReportSource source = lvm::DefaultReportSource(
                             lvm::RecordKinds::kLv | lvm::RecordKinds::kVg));

}  // namespace quorvane::collector
