#pragma once
// The physical volume family: 21 gauges per PV record of the LVM report, each
// labelled pv_uuid. Exposed names carry the namespace twice (pv_pv_free).
//
// Immutable once made; any number of collections may run at once. The
// descriptors must outlive every gathering that used them.

#include <vector>

#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector {

class PvExporter {
 public:
  explicit PvExporter(lvm::ReportSource source);

  // The 21 descriptors in field order (pv_size before pv_used).
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Runs PvCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // One collection: acquires the report and emits every PV's gauges, pv_used
  // just before pv_size. Returns false when the acquisition failed; the
  // failure is then in the sink and on the plain log, and nothing was emitted.
  bool PvCollect(exposition::MetricSink& sink) const;

 private:
  void exportDevSize(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPeStart(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPvAllocatable(exposition::MetricSink& sink,
                           const lvm::PvInfo& pv) const;
  void exportPvBaSize(exposition::MetricSink& sink,
                      const lvm::PvInfo& pv) const;
  void exportPvBaStart(exposition::MetricSink& sink,
                       const lvm::PvInfo& pv) const;
  void exportPvDuplicate(exposition::MetricSink& sink,
                         const lvm::PvInfo& pv) const;
  void exportPvExported(exposition::MetricSink& sink,
                        const lvm::PvInfo& pv) const;
  void exportPvExtVsn(exposition::MetricSink& sink,
                      const lvm::PvInfo& pv) const;
  void exportPvFree(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPvInUse(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPvMajor(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPvMinor(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPvMdaCount(exposition::MetricSink& sink,
                        const lvm::PvInfo& pv) const;
  void exportPvMdaFree(exposition::MetricSink& sink,
                       const lvm::PvInfo& pv) const;
  void exportPvMdaSize(exposition::MetricSink& sink,
                       const lvm::PvInfo& pv) const;
  void exportPvMdaUsedCount(exposition::MetricSink& sink,
                            const lvm::PvInfo& pv) const;
  void exportPvMissing(exposition::MetricSink& sink,
                       const lvm::PvInfo& pv) const;
  void exportPvPeAllocCount(exposition::MetricSink& sink,
                            const lvm::PvInfo& pv) const;
  void exportPvPeCount(exposition::MetricSink& sink,
                       const lvm::PvInfo& pv) const;
  void exportPvUsed(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;
  void exportPvSize(exposition::MetricSink& sink, const lvm::PvInfo& pv) const;

  lvm::ReportSource source_;

  exposition::Desc dev_size;
  exposition::Desc pe_start;
  exposition::Desc pv_allocatable;
  exposition::Desc pv_ba_size;
  exposition::Desc pv_ba_start;
  exposition::Desc pv_duplicate;
  exposition::Desc pv_exported;
  exposition::Desc pv_ext_vsn;
  exposition::Desc pv_free;
  exposition::Desc pv_in_use;
  exposition::Desc pv_major;
  exposition::Desc pv_minor;
  exposition::Desc pv_mda_count;
  exposition::Desc pv_mda_free;
  exposition::Desc pv_mda_size;
  exposition::Desc pv_mda_used_count;
  exposition::Desc pv_missing;
  exposition::Desc pv_pe_alloc_count;
  exposition::Desc pv_pe_count;
  exposition::Desc pv_size;
  exposition::Desc pv_used;
};

// The family over the given report source (by default the real `lvm`).
PvExporter NewPvExporter(
    lvm::ReportSource source = lvm::DefaultReportSource(lvm::RecordKinds::kPv));

}  // namespace quorvane::collector
