#include "collector/lv_exporter.h"

#include <string>
#include <utility>

#include "collector/family.h"
#include "log/plain_log.h"
#include "lvm/convert.h"

namespace quorvane::collector {
namespace {

constexpr std::string_view kNamespace = "lv";

exposition::Desc LvDesc(std::string_view name, std::string help) {
  return exposition::NewDesc(kNamespace, "", name, std::move(help),
                             {"lv_uuid"});
}

// lvm prints "auto" or a size with units ("128.00k").
double ReadAhead(std::string_view text) {
  if (text.empty()) return 0;
  if (text == "auto") return -1;
  return lvm::parseSize(text);
}

}  // namespace

LvExporter::LvExporter(lvm::ReportSource source)
    : source_(std::move(source)),
      cache_dirty_blocks(LvDesc("lv_cache_dirty_blocks", "Dirty cache blocks")),
      cache_read_hits(LvDesc("lv_cache_read_hits", "Cache read hits")),
      cache_read_misses(LvDesc("lv_cache_read_misses", "Cache read misses")),
      cache_total_blocks(LvDesc("lv_cache_total_blocks", "Total cache blocks")),
      cache_used_blocks(LvDesc("lv_cache_used_blocks", "Used cache blocks")),
      cache_write_hits(LvDesc("lv_cache_write_hits", "Cache write hits")),
      cache_write_misses(LvDesc("lv_cache_write_misses", "Cache write misses")),
      copy_percent(LvDesc(
          "lv_copy_percent",
          "For Cache, RAID, mirrors and pvmove, current percentage in-sync")),
      data_percent(LvDesc("lv_data_percent",
                          "For snapshot, cache and thin pools and volumes, the "
                          "percentage full if LV is active")),
      integritymismatches(LvDesc("lv_integritymismatches",
                                 "The number of integrity mismatches")),
      lv_active_exclusively(LvDesc("lv_active_exclusively",
                                   "Set if the LV is active exclusively")),
      lv_active_locally(
          LvDesc("lv_active_locally", "Set if the LV is active locally")),
      lv_active_remotely(
          LvDesc("lv_active_remotely", "Set if the LV is active remotely")),
      lv_allocation_locked(
          LvDesc("lv_allocation_locked",
                 "Set if LV is locked against allocation changes")),
      lv_check_needed(LvDesc("lv_check_needed",
                             "For thin pools and cache volumes, whether "
                             "metadata check is needed")),
      lv_converting(LvDesc("lv_converting", "Set if LV is being converted")),
      lv_device_open(LvDesc("lv_device_open", "Set if LV device is open")),
      lv_fixed_minor(LvDesc("lv_fixed_minor",
                            "Set if LV has fixed minor number assigned")),
      lv_historical(LvDesc("lv_historical", "Set if the LV is historical")),
      lv_image_synced(LvDesc("lv_image_synced",
                             "Set if mirror/RAID image is synchronized")),
      lv_inactive_table(
          LvDesc("lv_inactive_table", "Set if LV has inactive table present")),
      lv_initial_image_sync(LvDesc(
          "lv_initial_image_sync",
          "Set if mirror/RAID images underwent initial resynchronization")),
      lv_kernel_major(
          LvDesc("lv_kernel_major",
                 "Currently assigned major number or -1 if LV is not active")),
      lv_kernel_minor(
          LvDesc("lv_kernel_minor",
                 "Currently assigned minor number or -1 if LV is not active")),
      lv_live_table(
          LvDesc("lv_live_table", "Set if LV has live table present")),
      lv_major(LvDesc("lv_major",
                      "Persistent major number or -1 if not persistent")),
      lv_merge_failed(
          LvDesc("lv_merge_failed", "Set if snapshot merge failed")),
      lv_merging(
          LvDesc("lv_merging", "Set if snapshot LV is being merged to origin")),
      lv_metadata_size(LvDesc("lv_metadata_size_bytes",
                              "For thin and cache pools, the size of the LV "
                              "that holds the metadata")),
      lv_minor(LvDesc("lv_minor",
                      "Persistent minor number or -1 if not persistent")),
      lv_read_ahead(LvDesc("lv_read_ahead_bytes", "Read ahead setting")),
      lv_size(LvDesc("lv_size_bytes", "Size of LV")),
      lv_skip_activation(
          LvDesc("lv_skip_activation", "Set if LV is skipped on activation")),
      lv_snapshot_invalid(
          LvDesc("lv_snapshot_invalid", "Set if snapshot LV is invalid")),
      lv_suspended(LvDesc("lv_suspended", "Set if LV is suspended")),
      lv_time(LvDesc("lv_time", "Creation time of the LV, if known")),
      lv_time_removed(
          LvDesc("lv_time_removed", "Removal time of the LV, if known")),
      metadata_percent(LvDesc("lv_metadata_percent",
                              "For cache and thin pools, the percentage of "
                              "metadata full if LV is active")),
      origin_size(
          LvDesc("lv_origin_size_bytes",
                 "For snapshots, the size of the origin device of this LV")),
      raid_max_recovery_rate(
          LvDesc("lv_raid_max_recovery_rate",
                 "For RAID1, the maximum recovery I/O load in kiB/sec/disk")),
      raid_min_recovery_rate(
          LvDesc("lv_raid_min_recovery_rate",
                 "For RAID1, the minimum recovery I/O load in kiB/sec/disk")),
      raid_mismatch_count(
          LvDesc("lv_raid_mismatch_count",
                 "For RAID, number of mismatches found or repaired")),
      raid_write_behind(LvDesc("lv_raid_write_behind",
                               "For RAID1, the number of outstanding writes "
                               "allowed to writemostly devices")),
      raidintegrityblocksize(
          LvDesc("lv_raidintegrityblocksize", "The integrity block size")),
      seg_count(LvDesc("lv_seg_count", "Number of segments in LV")),
      snap_percent(
          LvDesc("lv_snap_percent",
                 "For snapshots, the percentage full if LV is active")),
      sync_percent(LvDesc(
          "lv_sync_percent",
          "For Cache, RAID, mirrors and pvmove, current percentage in-sync")),
      vdo_saving_percent(LvDesc("lv_vdo_saving_percent",
                                "For vdo pools, percentage of saved space")),
      vdo_used_size(LvDesc("lv_vdo_used_size_bytes",
                           "For vdo pools, currently used space")),
      writecache_error(
          LvDesc("lv_writecache_error", "Total writecache errors")),
      writecache_free_blocks(
          LvDesc("lv_writecache_free_blocks", "Total writecache free blocks")),
      writecache_total_blocks(
          LvDesc("lv_writecache_total_blocks", "Total writecache blocks")),
      writecache_writeback_blocks(LvDesc("lv_writecache_writeback_blocks",
                                         "Total writecache writeback blocks")) {
}

void LvExporter::Describe(std::vector<const exposition::Desc*>& out) const {
  out.insert(out.end(), {&cache_dirty_blocks,
                         &cache_read_hits,
                         &cache_read_misses,
                         &cache_total_blocks,
                         &cache_used_blocks,
                         &cache_write_hits,
                         &cache_write_misses,
                         &copy_percent,
                         &data_percent,
                         &integritymismatches,
                         &lv_active_exclusively,
                         &lv_active_locally,
                         &lv_active_remotely,
                         &lv_allocation_locked,
                         &lv_check_needed,
                         &lv_converting,
                         &lv_device_open,
                         &lv_fixed_minor,
                         &lv_historical,
                         &lv_image_synced,
                         &lv_inactive_table,
                         &lv_initial_image_sync,
                         &lv_kernel_major,
                         &lv_kernel_minor,
                         &lv_live_table,
                         &lv_major,
                         &lv_merge_failed,
                         &lv_merging,
                         &lv_metadata_size,
                         &lv_minor,
                         &lv_read_ahead,
                         &lv_size,
                         &lv_skip_activation,
                         &lv_snapshot_invalid,
                         &lv_suspended,
                         &lv_time,
                         &lv_time_removed,
                         &metadata_percent,
                         &origin_size,
                         &raid_max_recovery_rate,
                         &raid_min_recovery_rate,
                         &raid_mismatch_count,
                         &raid_write_behind,
                         &raidintegrityblocksize,
                         &seg_count,
                         &snap_percent,
                         &sync_percent,
                         &vdo_saving_percent,
                         &vdo_used_size,
                         &writecache_error,
                         &writecache_free_blocks,
                         &writecache_total_blocks,
                         &writecache_writeback_blocks});
}

bool LvExporter::Collect(exposition::MetricSink& sink) const {
  log::plain::Println("run here Collect");
  return LvCollect(sink);
}

bool LvExporter::LvCollect(exposition::MetricSink& sink) const {
  auto report = detail::AcquireReport(source_, sink);
  if (!report) return false;
  // Element by element, in the order the flattened list has, without a
  // second copy of what runs to tens of MB of records on a large host.
  for (const lvm::LvmInfo& element : *report) {
    for (const lvm::LvInfo& lv : element.LV) {
      exportCacheDirtyBlocks(sink, lv);
      exportCacheReadHits(sink, lv);
      exportCacheReadMisses(sink, lv);
      exportCacheTotalBlocks(sink, lv);
      exportCacheUsedBlocks(sink, lv);
      exportCacheWriteHits(sink, lv);
      exportCacheWriteMisses(sink, lv);
      exportCopyPercent(sink, lv);
      exportDataPercent(sink, lv);
      exportIntegrityMismatches(sink, lv);
      exportLvActiveExclusively(sink, lv);
      exportLvActiveLocally(sink, lv);
      exportLvActiveRemotely(sink, lv);
      exportLvAllocationLocked(sink, lv);
      exportLvCheckNeeded(sink, lv);
      exportLvConverting(sink, lv);
      exportLvDeviceOpen(sink, lv);
      exportLvFixedMinor(sink, lv);
      exportLvHistorical(sink, lv);
      exportLvImageSynced(sink, lv);
      exportLvInactiveTable(sink, lv);
      exportLvInitialImageSync(sink, lv);
      exportLvKernelMajor(sink, lv);
      exportLvKernelMinor(sink, lv);
      exportLvLiveTable(sink, lv);
      exportLvMajor(sink, lv);
      exportLvMergeFailed(sink, lv);
      exportLvMerging(sink, lv);
      exportLvMetadataSize(sink, lv);
      exportLvMinor(sink, lv);
      exportLvReadAhead(sink, lv);
      exportLvSize(sink, lv);
      exportLvSkipActivation(sink, lv);
      exportLvSnapshotInvalid(sink, lv);
      exportLvSuspended(sink, lv);
      exportLvTime(sink, lv);
      exportLvTimeRemoved(sink, lv);
      exportMetadataPercent(sink, lv);
      exportOriginSize(sink, lv);
      exportRaidMaxRecoveryRate(sink, lv);
      exportRaidMinRecoveryRate(sink, lv);
      exportRaidMismatchCount(sink, lv);
      exportRaidWriteBehind(sink, lv);
      exportRaidIntegrityBlockSize(sink, lv);
      exportSegCount(sink, lv);
      exportSnapPercent(sink, lv);
      exportSyncPercent(sink, lv);
      exportVdoSavingPercent(sink, lv);
      exportVdoUsedSize(sink, lv);
      exportWritecacheError(sink, lv);
      exportWritecacheFreeBlocks(sink, lv);
      exportWritecacheTotalBlocks(sink, lv);
      exportWritecacheWritebackBlocks(sink, lv);
    }
  }
  return true;
}

void LvExporter::exportCacheDirtyBlocks(exposition::MetricSink& sink,
                                        const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_dirty_blocks,
               lvm::parseString(lv.Cache_dirty_blocks), lv.Lv_uuid);
}

void LvExporter::exportCacheReadHits(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_read_hits, lvm::parseString(lv.Cache_read_hits),
               lv.Lv_uuid);
}

void LvExporter::exportCacheReadMisses(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_read_misses, lvm::parseString(lv.Cache_read_misses),
               lv.Lv_uuid);
}

void LvExporter::exportCacheTotalBlocks(exposition::MetricSink& sink,
                                        const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_total_blocks,
               lvm::parseString(lv.Cache_total_blocks), lv.Lv_uuid);
}

void LvExporter::exportCacheUsedBlocks(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_used_blocks, lvm::parseString(lv.Cache_used_blocks),
               lv.Lv_uuid);
}

void LvExporter::exportCacheWriteHits(exposition::MetricSink& sink,
                                      const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_write_hits, lvm::parseString(lv.Cache_write_hits),
               lv.Lv_uuid);
}

void LvExporter::exportCacheWriteMisses(exposition::MetricSink& sink,
                                        const lvm::LvInfo& lv) const {
  detail::Emit(sink, cache_write_misses,
               lvm::parseString(lv.Cache_write_misses), lv.Lv_uuid);
}

void LvExporter::exportCopyPercent(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, copy_percent, lvm::parseString(lv.Copy_percent),
               lv.Lv_uuid);
}

void LvExporter::exportDataPercent(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, data_percent, lvm::parseString(lv.Data_percent),
               lv.Lv_uuid);
}

void LvExporter::exportIntegrityMismatches(exposition::MetricSink& sink,
                                           const lvm::LvInfo& lv) const {
  detail::Emit(sink, integritymismatches,
               lvm::parseString(lv.Integritymismatches), lv.Lv_uuid);
}

void LvExporter::exportLvActiveExclusively(exposition::MetricSink& sink,
                                           const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_active_exclusively,
               detail::BinaryFlag(lv.Lv_active_exclusively), lv.Lv_uuid);
}

void LvExporter::exportLvActiveLocally(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_active_locally,
               detail::BinaryFlag(lv.Lv_active_locally), lv.Lv_uuid);
}

void LvExporter::exportLvActiveRemotely(exposition::MetricSink& sink,
                                        const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_active_remotely,
               detail::BinaryFlag(lv.Lv_active_remotely), lv.Lv_uuid);
}

void LvExporter::exportLvAllocationLocked(exposition::MetricSink& sink,
                                          const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_allocation_locked,
               detail::BinaryFlag(lv.Lv_allocation_locked), lv.Lv_uuid);
}

void LvExporter::exportLvCheckNeeded(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_check_needed, detail::BinaryFlag(lv.Lv_check_needed),
               lv.Lv_uuid);
}

void LvExporter::exportLvConverting(exposition::MetricSink& sink,
                                    const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_converting, detail::BinaryFlag(lv.Lv_converting),
               lv.Lv_uuid);
}

void LvExporter::exportLvDeviceOpen(exposition::MetricSink& sink,
                                    const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_device_open, detail::BinaryFlag(lv.Lv_device_open),
               lv.Lv_uuid);
}

void LvExporter::exportLvFixedMinor(exposition::MetricSink& sink,
                                    const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_fixed_minor, detail::BinaryFlag(lv.Lv_fixed_minor),
               lv.Lv_uuid);
}

void LvExporter::exportLvHistorical(exposition::MetricSink& sink,
                                    const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_historical, detail::BinaryFlag(lv.Lv_historical),
               lv.Lv_uuid);
}

void LvExporter::exportLvImageSynced(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_image_synced, detail::BinaryFlag(lv.Lv_image_synced),
               lv.Lv_uuid);
}

void LvExporter::exportLvInactiveTable(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_inactive_table,
               detail::BinaryFlag(lv.Lv_inactive_table), lv.Lv_uuid);
}

void LvExporter::exportLvInitialImageSync(exposition::MetricSink& sink,
                                          const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_initial_image_sync,
               detail::BinaryFlag(lv.Lv_initial_image_sync), lv.Lv_uuid);
}

void LvExporter::exportLvKernelMajor(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_kernel_major, lvm::parseString(lv.Lv_kernel_major),
               lv.Lv_uuid);
}

void LvExporter::exportLvKernelMinor(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_kernel_minor, lvm::parseString(lv.Lv_kernel_minor),
               lv.Lv_uuid);
}

void LvExporter::exportLvLiveTable(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_live_table, detail::BinaryFlag(lv.Lv_live_table),
               lv.Lv_uuid);
}

void LvExporter::exportLvMajor(exposition::MetricSink& sink,
                               const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_major, lvm::parseString(lv.Lv_major), lv.Lv_uuid);
}

void LvExporter::exportLvMergeFailed(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_merge_failed, detail::BinaryFlag(lv.Lv_merge_failed),
               lv.Lv_uuid);
}

void LvExporter::exportLvMerging(exposition::MetricSink& sink,
                                 const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_merging, detail::BinaryFlag(lv.Lv_merging), lv.Lv_uuid);
}

void LvExporter::exportLvMetadataSize(exposition::MetricSink& sink,
                                      const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_metadata_size, lvm::parseSize(lv.Lv_metadata_size),
               lv.Lv_uuid);
}

void LvExporter::exportLvMinor(exposition::MetricSink& sink,
                               const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_minor, lvm::parseString(lv.Lv_minor), lv.Lv_uuid);
}

void LvExporter::exportLvReadAhead(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_read_ahead, ReadAhead(lv.Lv_read_ahead), lv.Lv_uuid);
}

void LvExporter::exportLvSize(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_size, lvm::parseSize(lv.Lv_size), lv.Lv_uuid);
}

void LvExporter::exportLvSkipActivation(exposition::MetricSink& sink,
                                        const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_skip_activation,
               detail::BinaryFlag(lv.Lv_skip_activation), lv.Lv_uuid);
}

void LvExporter::exportLvSnapshotInvalid(exposition::MetricSink& sink,
                                         const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_snapshot_invalid,
               detail::BinaryFlag(lv.Lv_snapshot_invalid), lv.Lv_uuid);
}

void LvExporter::exportLvSuspended(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_suspended, detail::BinaryFlag(lv.Lv_suspended),
               lv.Lv_uuid);
}

void LvExporter::exportLvTime(exposition::MetricSink& sink,
                              const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_time, lvm::parseTimeStamp(lv.Lv_time), lv.Lv_uuid);
}

void LvExporter::exportLvTimeRemoved(exposition::MetricSink& sink,
                                     const lvm::LvInfo& lv) const {
  detail::Emit(sink, lv_time_removed, lvm::parseTimeStamp(lv.Lv_time_removed),
               lv.Lv_uuid);
}

void LvExporter::exportMetadataPercent(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, metadata_percent, lvm::parseString(lv.Metadata_percent),
               lv.Lv_uuid);
}

void LvExporter::exportOriginSize(exposition::MetricSink& sink,
                                  const lvm::LvInfo& lv) const {
  detail::Emit(sink, origin_size, lvm::parseSize(lv.Origin_size), lv.Lv_uuid);
}

void LvExporter::exportRaidMaxRecoveryRate(exposition::MetricSink& sink,
                                           const lvm::LvInfo& lv) const {
  detail::Emit(sink, raid_max_recovery_rate,
               lvm::parseString(lv.Raid_max_recovery_rate), lv.Lv_uuid);
}

void LvExporter::exportRaidMinRecoveryRate(exposition::MetricSink& sink,
                                           const lvm::LvInfo& lv) const {
  detail::Emit(sink, raid_min_recovery_rate,
               lvm::parseString(lv.Raid_min_recovery_rate), lv.Lv_uuid);
}

void LvExporter::exportRaidMismatchCount(exposition::MetricSink& sink,
                                         const lvm::LvInfo& lv) const {
  detail::Emit(sink, raid_mismatch_count,
               lvm::parseString(lv.Raid_mismatch_count), lv.Lv_uuid);
}

void LvExporter::exportRaidWriteBehind(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, raid_write_behind, lvm::parseString(lv.Raid_write_behind),
               lv.Lv_uuid);
}

void LvExporter::exportRaidIntegrityBlockSize(exposition::MetricSink& sink,
                                              const lvm::LvInfo& lv) const {
  detail::Emit(sink, raidintegrityblocksize,
               lvm::parseString(lv.Raidintegrityblocksize), lv.Lv_uuid);
}

void LvExporter::exportSegCount(exposition::MetricSink& sink,
                                const lvm::LvInfo& lv) const {
  detail::Emit(sink, seg_count, lvm::parseString(lv.Seg_count), lv.Lv_uuid);
}

void LvExporter::exportSnapPercent(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, snap_percent, lvm::parseString(lv.Snap_percent),
               lv.Lv_uuid);
}

void LvExporter::exportSyncPercent(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, sync_percent, lvm::parseString(lv.Sync_percent),
               lv.Lv_uuid);
}

void LvExporter::exportVdoSavingPercent(exposition::MetricSink& sink,
                                        const lvm::LvInfo& lv) const {
  detail::Emit(sink, vdo_saving_percent,
               lvm::parseString(lv.Vdo_saving_percent), lv.Lv_uuid);
}

void LvExporter::exportVdoUsedSize(exposition::MetricSink& sink,
                                   const lvm::LvInfo& lv) const {
  detail::Emit(sink, vdo_used_size, lvm::parseSize(lv.Vdo_used_size),
               lv.Lv_uuid);
}

void LvExporter::exportWritecacheError(exposition::MetricSink& sink,
                                       const lvm::LvInfo& lv) const {
  detail::Emit(sink, writecache_error, lvm::parseString(lv.Writecache_error),
               lv.Lv_uuid);
}

void LvExporter::exportWritecacheFreeBlocks(exposition::MetricSink& sink,
                                            const lvm::LvInfo& lv) const {
  detail::Emit(sink, writecache_free_blocks,
               lvm::parseString(lv.Writecache_free_blocks), lv.Lv_uuid);
}

void LvExporter::exportWritecacheTotalBlocks(exposition::MetricSink& sink,
                                             const lvm::LvInfo& lv) const {
  detail::Emit(sink, writecache_total_blocks,
               lvm::parseString(lv.Writecache_total_blocks), lv.Lv_uuid);
}

void LvExporter::exportWritecacheWritebackBlocks(exposition::MetricSink& sink,
                                                 const lvm::LvInfo& lv) const {
  detail::Emit(sink, writecache_writeback_blocks,
               lvm::parseString(lv.Writecache_writeback_blocks), lv.Lv_uuid);
}

LvExporter NewLvExporter(lvm::ReportSource source) {
  return LvExporter(std::move(source));
}

}  // namespace quorvane::collector
