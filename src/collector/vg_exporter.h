#pragma once
// The volume group family: one gauge per row of the VG list (lvm/fields.h) for
// every VG record of the LVM report, each labelled vg_uuid. Exposed names carry
// the namespace twice (vg_vg_size_bytes).
//
// Each VG also gives vg_vg_info (value 1) labelled with its name.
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

class VgExporter {
 public:
  // The export steps, one per gauge, in the list's order.
  enum Step : std::size_t { QUORVANE_LVM_VG_GAUGES(QUORVANE_COLLECTOR_STEP) };
  static constexpr std::size_t kGauges =
      0 QUORVANE_LVM_VG_GAUGES(QUORVANE_COLLECTOR_COUNT);
  static_assert(kGauges < detail::SeriesMask().size());

  explicit VgExporter(lvm::ReportSource source);

  // The descriptors in the list's order, then vg_vg_info.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Runs VgCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // As Collect, emitting only the series whose bit is set in `kept` (the
  // gauges by step, then the info series, if the family has one).
  bool Collect(exposition::MetricSink& sink,
               const detail::SeriesMask& kept) const;
  // One collection: acquires the report and emits every VG's gauges in the
  // list's order. Returns false when the acquisition failed; the failure is
  // then in the sink and on the plain log, and nothing was emitted.
  bool VgCollect(exposition::MetricSink& sink) const;
  bool VgCollect(exposition::MetricSink& sink,
                 const detail::SeriesMask& kept) const;

 private:
  lvm::ReportSource source_;
  std::array<exposition::Desc, kGauges> descs_;
  exposition::Desc info_;
};

// The family over the given report source (by default the real `lvm`).
VgExporter NewVgExporter(
    lvm::ReportSource source = lvm::DefaultReportSource(lvm::RecordKinds::kVg));

}  // namespace quorvane::collector
