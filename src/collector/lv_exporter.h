#pragma once
// The logical volume family: 53 gauges per LV record of the LVM report, each
// labelled lv_uuid. Exposed names carry the namespace twice (lv_lv_size_bytes).
//
// Immutable once made; any number of collections may run at once. The
// descriptors must outlive every gathering that used them.

#include <vector>

#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector {

class LvExporter {
 public:
  explicit LvExporter(lvm::ReportSource source);

  // The 53 descriptors in field order.
  void Describe(std::vector<const exposition::Desc*>& out) const;
  // Writes "run here Collect" to the plain log, then runs LvCollect.
  bool Collect(exposition::MetricSink& sink) const;
  // One collection: acquires the report and emits every LV's gauges. Returns
  // false when the acquisition failed; the failure is then in the sink and on
  // the plain log, and nothing was emitted.
  bool LvCollect(exposition::MetricSink& sink) const;

 private:
  void exportCacheDirtyBlocks(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const;
  void exportCacheReadHits(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportCacheReadMisses(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportCacheTotalBlocks(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const;
  void exportCacheUsedBlocks(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportCacheWriteHits(exposition::MetricSink& sink,
                            const lvm::LvInfo& lv) const;
  void exportCacheWriteMisses(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const;
  void exportCopyPercent(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportDataPercent(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportIntegrityMismatches(exposition::MetricSink& sink,
                                 const lvm::LvInfo& lv) const;
  void exportLvActiveExclusively(exposition::MetricSink& sink,
                                 const lvm::LvInfo& lv) const;
  void exportLvActiveLocally(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportLvActiveRemotely(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const;
  void exportLvAllocationLocked(exposition::MetricSink& sink,
                                const lvm::LvInfo& lv) const;
  void exportLvCheckNeeded(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportLvConverting(exposition::MetricSink& sink,
                          const lvm::LvInfo& lv) const;
  void exportLvDeviceOpen(exposition::MetricSink& sink,
                          const lvm::LvInfo& lv) const;
  void exportLvFixedMinor(exposition::MetricSink& sink,
                          const lvm::LvInfo& lv) const;
  void exportLvHistorical(exposition::MetricSink& sink,
                          const lvm::LvInfo& lv) const;
  void exportLvImageSynced(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportLvInactiveTable(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportLvInitialImageSync(exposition::MetricSink& sink,
                                const lvm::LvInfo& lv) const;
  void exportLvKernelMajor(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportLvKernelMinor(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportLvLiveTable(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportLvMajor(exposition::MetricSink& sink, const lvm::LvInfo& lv) const;
  void exportLvMergeFailed(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportLvMerging(exposition::MetricSink& sink,
                       const lvm::LvInfo& lv) const;
  void exportLvMetadataSize(exposition::MetricSink& sink,
                            const lvm::LvInfo& lv) const;
  void exportLvMinor(exposition::MetricSink& sink, const lvm::LvInfo& lv) const;
  void exportLvReadAhead(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportLvSize(exposition::MetricSink& sink, const lvm::LvInfo& lv) const;
  void exportLvSkipActivation(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const;
  void exportLvSnapshotInvalid(exposition::MetricSink& sink,
                               const lvm::LvInfo& lv) const;
  void exportLvSuspended(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportLvTime(exposition::MetricSink& sink, const lvm::LvInfo& lv) const;
  void exportLvTimeRemoved(exposition::MetricSink& sink,
                           const lvm::LvInfo& lv) const;
  void exportMetadataPercent(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportOriginSize(exposition::MetricSink& sink,
                        const lvm::LvInfo& lv) const;
  void exportRaidMaxRecoveryRate(exposition::MetricSink& sink,
                                 const lvm::LvInfo& lv) const;
  void exportRaidMinRecoveryRate(exposition::MetricSink& sink,
                                 const lvm::LvInfo& lv) const;
  void exportRaidMismatchCount(exposition::MetricSink& sink,
                               const lvm::LvInfo& lv) const;
  void exportRaidWriteBehind(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportRaidIntegrityBlockSize(exposition::MetricSink& sink,
                                    const lvm::LvInfo& lv) const;
  void exportSegCount(exposition::MetricSink& sink,
                      const lvm::LvInfo& lv) const;
  void exportSnapPercent(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportSyncPercent(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportVdoSavingPercent(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const;
  void exportVdoUsedSize(exposition::MetricSink& sink,
                         const lvm::LvInfo& lv) const;
  void exportWritecacheError(exposition::MetricSink& sink,
                             const lvm::LvInfo& lv) const;
  void exportWritecacheFreeBlocks(exposition::MetricSink& sink,
                                  const lvm::LvInfo& lv) const;
  void exportWritecacheTotalBlocks(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const;
  void exportWritecacheWritebackBlocks(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const;

  lvm::ReportSource source_;

  // Named after the report keys, in their byte order.
  exposition::Desc cache_dirty_blocks;
  exposition::Desc cache_read_hits;
  exposition::Desc cache_read_misses;
  exposition::Desc cache_total_blocks;
  exposition::Desc cache_used_blocks;
  exposition::Desc cache_write_hits;
  exposition::Desc cache_write_misses;
  exposition::Desc copy_percent;
  exposition::Desc data_percent;
  exposition::Desc integritymismatches;
  exposition::Desc lv_active_exclusively;
  exposition::Desc lv_active_locally;
  exposition::Desc lv_active_remotely;
  exposition::Desc lv_allocation_locked;
  exposition::Desc lv_check_needed;
  exposition::Desc lv_converting;
  exposition::Desc lv_device_open;
  exposition::Desc lv_fixed_minor;
  exposition::Desc lv_historical;
  exposition::Desc lv_image_synced;
  exposition::Desc lv_inactive_table;
  exposition::Desc lv_initial_image_sync;
  exposition::Desc lv_kernel_major;
  exposition::Desc lv_kernel_minor;
  exposition::Desc lv_live_table;
  exposition::Desc lv_major;
  exposition::Desc lv_merge_failed;
  exposition::Desc lv_merging;
  exposition::Desc lv_metadata_size;
  exposition::Desc lv_minor;
  exposition::Desc lv_read_ahead;
  exposition::Desc lv_size;
  exposition::Desc lv_skip_activation;
  exposition::Desc lv_snapshot_invalid;
  exposition::Desc lv_suspended;
  exposition::Desc lv_time;
  exposition::Desc lv_time_removed;
  exposition::Desc metadata_percent;
  exposition::Desc origin_size;
  exposition::Desc raid_max_recovery_rate;
  exposition::Desc raid_min_recovery_rate;
  exposition::Desc raid_mismatch_count;
  exposition::Desc raid_write_behind;
  exposition::Desc raidintegrityblocksize;
  exposition::Desc seg_count;
  exposition::Desc snap_percent;
  exposition::Desc sync_percent;
  exposition::Desc vdo_saving_percent;
  exposition::Desc vdo_used_size;
  exposition::Desc writecache_error;
  exposition::Desc writecache_free_blocks;
  exposition::Desc writecache_total_blocks;
  exposition::Desc writecache_writeback_blocks;
};

// The family over the given report source (by default the real `lvm`).
LvExporter NewLvExporter(
    lvm::ReportSource source = lvm::DefaultReportSource(lvm::RecordKinds::kLv));

}  // namespace quorvane::collector
