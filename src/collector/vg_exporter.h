#pragma once
// The volume group family: 22 gauges per VG record of the LVM report, each
// labelled vg_uuid. Exposed names carry the namespace twice (vg_vg_size_bytes).
//
// Immutable once made; any number of collections may run at once. The
// descriptors must outlive every gathering that used them.

#include <vector>

#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector {

class VgExporter {
 public:
  explicit VgExporter(lvm::ReportSource source);

  // The 22 descriptors in field order.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Runs VgCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // One collection: acquires the report and emits every VG's gauges. Returns
  // false when the acquisition failed; the failure is then in the sink and on
  // the plain log, and nothing was emitted.
  bool VgCollect(exposition::MetricSink& sink) const;

 private:
  void exportLvCount(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;
  void exportMaxLv(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;
  void exportMaxPv(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;
  void exportPvCount(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;
  void exportSnapCount(exposition::MetricSink& sink,
                       const lvm::VgInfo& vg) const;
  void exportVgClustered(exposition::MetricSink& sink,
                         const lvm::VgInfo& vg) const;
  void exportVgExported(exposition::MetricSink& sink,
                        const lvm::VgInfo& vg) const;
  void exportVgExtendable(exposition::MetricSink& sink,
                          const lvm::VgInfo& vg) const;
  void exportVgExtentCount(exposition::MetricSink& sink,
                           const lvm::VgInfo& vg) const;
  void exportVgExtentSize(exposition::MetricSink& sink,
                          const lvm::VgInfo& vg) const;
  void exportVgFree(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;
  void exportVgFreeCount(exposition::MetricSink& sink,
                         const lvm::VgInfo& vg) const;
  void exportVgMdaCopies(exposition::MetricSink& sink,
                         const lvm::VgInfo& vg) const;
  void exportVgMdaCount(exposition::MetricSink& sink,
                        const lvm::VgInfo& vg) const;
  void exportVgMdaFree(exposition::MetricSink& sink,
                       const lvm::VgInfo& vg) const;
  void exportVgMdaSize(exposition::MetricSink& sink,
                       const lvm::VgInfo& vg) const;
  void exportVgMdaUsedCount(exposition::MetricSink& sink,
                            const lvm::VgInfo& vg) const;
  void exportVgMissingPvCount(exposition::MetricSink& sink,
                              const lvm::VgInfo& vg) const;
  void exportVgPartial(exposition::MetricSink& sink,
                       const lvm::VgInfo& vg) const;
  void exportVgSeqNo(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;
  void exportVgShared(exposition::MetricSink& sink,
                      const lvm::VgInfo& vg) const;
  void exportVgSize(exposition::MetricSink& sink, const lvm::VgInfo& vg) const;

  lvm::ReportSource source_;

  exposition::Desc lv_count;
  exposition::Desc max_lv;
  exposition::Desc max_pv;
  exposition::Desc pv_count;
  exposition::Desc snap_count;
  exposition::Desc vg_clustered;
  exposition::Desc vg_exported;
  exposition::Desc vg_extendable;
  exposition::Desc vg_extent_count;
  exposition::Desc vg_extent_size;
  exposition::Desc vg_free;
  exposition::Desc vg_free_count;
  exposition::Desc vg_mda_copies;
  exposition::Desc vg_mda_count;
  exposition::Desc vg_mda_free;
  exposition::Desc vg_mda_size;
  exposition::Desc vg_mda_used_count;
  exposition::Desc vg_missing_pv_count;
  exposition::Desc vg_partial;
  exposition::Desc vg_seqno;
  exposition::Desc vg_shared;
  exposition::Desc vg_size;
};

// The family over the given report source (by default the real `lvm`).
VgExporter NewVgExporter(
    lvm::ReportSource source = lvm::DefaultReportSource(lvm::RecordKinds::kVg));

}  // namespace quorvane::collector
