#pragma once
// The physical volume segment family: per segment of the LVM report its size in
// bytes and its start, labelled pv_uuid, lv_uuid and pvseg_start. lvm reports
// segments in extents; the size is scaled by the extent size of the segment's
// VG. The start label keeps two free areas of one PV (lv_uuid "") and two
// segments of one LV on one PV apart.
//
// Immutable once made; any number of collections may run at once. The
// descriptors must outlive every gathering that used them.

#include <vector>

#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector {

class PvSegExporter {
 public:
  explicit PvSegExporter(lvm::ReportSource source);

  // pvseg_start, then pvseg_size.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Runs PvSegCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // One collection: acquires the report and emits size then start of every
  // segment. Returns false when the acquisition failed; the failure is then in
  // the sink and on the plain log, and nothing was emitted.
  bool PvSegCollect(exposition::MetricSink& sink) const;

 private:
  void exportPvSegSize(exposition::MetricSink& sink, const lvm::PvSegInfo& seg,
                       double extent_size) const;
  void exportPvSegStart(exposition::MetricSink& sink,
                        const lvm::PvSegInfo& seg) const;

  lvm::ReportSource source_;

  exposition::Desc pvseg_start;
  exposition::Desc pvseg_size;
};

// The family over the given report source (by default the real `lvm`, of
// which it keeps the segments and the VGs that give their extent size).
PvSegExporter NewPvSegExporter(
    lvm::ReportSource source = lvm::DefaultReportSource(
        lvm::RecordKinds::kPvSeg | lvm::RecordKinds::kVg));

}  // namespace quorvane::collector
