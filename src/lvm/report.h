#pragma once
// The records of one LVM full report ("lvm fullreport --reportformat json") and
// their flattening across report elements. Every field holds the report's text
// exactly as lvm wrote it; a key the report lacks leaves its field empty.
// Field names are the report keys with the first letter in upper case.
//
// Plain value types; the flattening functions are pure and thread-safe.

#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::lvm {

struct PvInfo {
  std::string Pv_uuid;
  std::string Dev_size;
  std::string Pe_start;
  std::string Pv_allocatable;
  std::string Pv_ba_size;
  std::string Pv_ba_start;
  std::string Pv_duplicate;
  std::string Pv_exported;
  std::string Pv_ext_vsn;
  std::string Pv_free;
  std::string Pv_in_use;
  std::string Pv_major;
  std::string Pv_minor;
  std::string Pv_mda_count;
  std::string Pv_mda_free;
  std::string Pv_mda_size;
  std::string Pv_mda_used_count;
  std::string Pv_missing;
  std::string Pv_pe_alloc_count;
  std::string Pv_pe_count;
  std::string Pv_size;
  std::string Pv_used;

  friend bool operator==(const PvInfo&, const PvInfo&) = default;
};

struct VgInfo {
  std::string Vg_uuid;
  std::string Lv_count;
  std::string Max_lv;
  std::string Max_pv;
  std::string Pv_count;
  std::string Snap_count;
  std::string Vg_clustered;
  std::string Vg_exported;
  std::string Vg_extendable;
  std::string Vg_extent_count;
  std::string Vg_extent_size;
  std::string Vg_free;
  std::string Vg_free_count;
  std::string Vg_mda_copies;
  std::string Vg_mda_count;
  std::string Vg_mda_free;
  std::string Vg_mda_size;
  std::string Vg_mda_used_count;
  std::string Vg_missing_pv_count;
  std::string Vg_partial;
  std::string Vg_seqno;
  std::string Vg_shared;
  std::string Vg_size;

  friend bool operator==(const VgInfo&, const VgInfo&) = default;
};

struct LvInfo {
  std::string Lv_uuid;
  std::string Cache_dirty_blocks;
  std::string Cache_read_hits;
  std::string Cache_read_misses;
  std::string Cache_total_blocks;
  std::string Cache_used_blocks;
  std::string Cache_write_hits;
  std::string Cache_write_misses;
  std::string Copy_percent;
  std::string Data_percent;
  std::string Integritymismatches;
  std::string Lv_active_exclusively;
  std::string Lv_active_locally;
  std::string Lv_active_remotely;
  std::string Lv_allocation_locked;
  std::string Lv_check_needed;
  std::string Lv_converting;
  std::string Lv_device_open;
  std::string Lv_fixed_minor;
  std::string Lv_historical;
  std::string Lv_image_synced;
  std::string Lv_inactive_table;
  std::string Lv_initial_image_sync;
  std::string Lv_kernel_major;
  std::string Lv_kernel_minor;
  std::string Lv_live_table;
  std::string Lv_major;
  std::string Lv_merge_failed;
  std::string Lv_merging;
  std::string Lv_metadata_size;
  std::string Lv_minor;
  std::string Lv_read_ahead;
  std::string Lv_size;
  std::string Lv_skip_activation;
  std::string Lv_snapshot_invalid;
  std::string Lv_suspended;
  std::string Lv_time;
  std::string Lv_time_removed;
  std::string Metadata_percent;
  std::string Origin_size;
  std::string Raid_max_recovery_rate;
  std::string Raid_min_recovery_rate;
  std::string Raid_mismatch_count;
  std::string Raid_write_behind;
  std::string Raidintegrityblocksize;
  std::string Seg_count;
  std::string Snap_percent;
  std::string Sync_percent;
  std::string Vdo_saving_percent;
  std::string Vdo_used_size;
  std::string Writecache_error;
  std::string Writecache_free_blocks;
  std::string Writecache_total_blocks;
  std::string Writecache_writeback_blocks;

  friend bool operator==(const LvInfo&, const LvInfo&) = default;
};

// One physical volume segment: the PV that holds it and the LV that uses it
// (empty for free space).
struct PvSegInfo {
  std::string Pv_uuid;
  std::string Lv_uuid;
  std::string Pvseg_start;
  std::string Pvseg_size;

  friend bool operator==(const PvSegInfo&, const PvSegInfo&) = default;
};

// One element of the report's "report" list. LV segments carry nothing anyone
// reads, so only their number is kept.
struct LvmInfo {
  std::vector<PvInfo> PV;
  std::vector<LvInfo> LV;
  std::vector<VgInfo> VG;
  std::size_t SEG = 0;
  std::vector<PvSegInfo> PVSEG;

  friend bool operator==(const LvmInfo&, const LvmInfo&) = default;
};

// The decoded document.
struct LvmReportInfo {
  std::vector<LvmInfo> Report;

  friend bool operator==(const LvmReportInfo&, const LvmReportInfo&) = default;
};

// All records of one kind, element after element, each element's records in
// their order. Nothing is dropped or merged, duplicate UUIDs included. The
// overloads taking an rvalue move the records out instead of copying them.
std::vector<PvInfo> GetPvInfo(const std::vector<LvmInfo>& report);
std::vector<PvInfo> GetPvInfo(std::vector<LvmInfo>&& report);
std::vector<VgInfo> GetVgInfo(const std::vector<LvmInfo>& report);
std::vector<VgInfo> GetVgInfo(std::vector<LvmInfo>&& report);
std::vector<LvInfo> GetLvInfo(const std::vector<LvmInfo>& report);
std::vector<LvInfo> GetLvInfo(std::vector<LvmInfo>&& report);
std::vector<PvSegInfo> GetPvSegInfo(const std::vector<LvmInfo>& report);
std::vector<PvSegInfo> GetPvSegInfo(std::vector<LvmInfo>&& report);

}  // namespace quorvane::lvm
