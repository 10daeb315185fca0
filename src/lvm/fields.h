/*
 * Defines eight macros, a key list and a gauge list for each of four families, that produce
 * nothing until a consumer hands them a macro X of its own. Each row then becomes one call of X,
 * two arguments wide in a key list and six in a gauge list, so one X cannot serve both unless it
 * is variadic. Rows are joined without a separator, so X must bring the comma or semicolon its
 * place needs. A listed key must hold a JSON string (or null), an unlisted one is skipped, so a
 * new row also narrows which reports decode.
 */
#pragma once
// The record fields of the LVM report and the gauges the families make of
// them: one list per family, so that a field, its decoding, its descriptor and
// its emission cannot drift apart. Every list is an X-macro.
//
// A family's key list names the fields that identify a record, name it and
// relate it to others; they are labels, never gauges:
//   X(report key, record field)
// A family's gauge list has one row per gauge, in the order the family
// describes and emits them:
//   X(export step, report key, record field, gauge name, conversion, help)
// The gauge name goes after the family's namespace ("lv" + "lv_size_bytes");
// the conversion names how the field's text reads as a value (the collector
// maps it to a function):
//   Size       bytes from lvm's size text
//   Number     a plain decimal number
//   Flag       lvm's binary reading of a flag word: 1, 0, or -1 for unknown
//   Time       seconds since the epoch from "YYYY-MM-DD hh:mm:ss +zzzz"
//   ReadAhead  "auto" as -1, else a size
//   MdaCopies  "unmanaged" as 0, else a number
//   Extents    a count of extents, in bytes of the segment's VG
//
// Only macros; no code.

// clang-format off

#define QUORVANE_LVM_PV_KEYS(X) \
  X(pv_uuid, Pv_uuid) \
  X(pv_name, Pv_name)

// The gauge name has to be written out in each row, as it does not follow from the other columns:
// dev_size and pe_start gain a pv_ prefix, while pv_free keeps its key as it is. The _bytes ending
// is no guide to the unit either: pv_size_bytes carries it, but pv_free, pv_used, pv_mda_free,
// pv_pe_start and pv_ba_start are Size rows without it and still give bytes. Take the unit from
// the conversion, and do not even out the names, since whoever reads a gauge finds it by its name.
// The rows are not sorted: pv_minor stands before pv_mda_count.
#define QUORVANE_LVM_PV_GAUGES(X) \
  X(DevSize, dev_size, Dev_size, "pv_dev_size_bytes", Size, \
    "Size of underlying device") \
  X(PeStart, pe_start, Pe_start, "pv_pe_start", Size, \
    "Offset to the start of data on the underlying device") \
  X(PvAllocatable, pv_allocatable, Pv_allocatable, "pv_allocatable", Flag, \
    "Set if this device can be used for allocation") \
  X(PvBaSize, pv_ba_size, Pv_ba_size, "pv_ba_size_bytes", Size, \
    "Size of PV Bootloader Area") \
  X(PvBaStart, pv_ba_start, Pv_ba_start, "pv_ba_start", Size, \
    "Offset to the start of PV Bootloader Area on the underlying device") \
  X(PvDuplicate, pv_duplicate, Pv_duplicate, "pv_duplicate", Flag, \
    "Set if PV is an unchosen duplicate") \
  X(PvExported, pv_exported, Pv_exported, "pv_exported", Flag, \
    "Set if this device is exported") \
  X(PvExtVsn, pv_ext_vsn, Pv_ext_vsn, "pv_ext_vsn", Number, \
    "PV header extension version") \
  X(PvFree, pv_free, Pv_free, "pv_free", Size, \
    "Total amount of unallocated space") \
  X(PvInUse, pv_in_use, Pv_in_use, "pv_in_use", Flag, \
    "Set if PV is used") \
  X(PvMajor, pv_major, Pv_major, "pv_major", Number, \
    "Device major number") \
  X(PvMinor, pv_minor, Pv_minor, "pv_minor", Number, \
    "Device minor number") \
  X(PvMdaCount, pv_mda_count, Pv_mda_count, "pv_mda_count", Number, \
    "Number of metadata areas") \
  X(PvMdaFree, pv_mda_free, Pv_mda_free, "pv_mda_free", Size, \
    "Free metadata area space") \
  X(PvMdaSize, pv_mda_size, Pv_mda_size, "pv_mda_size_bytes", Size, \
    "Size of smallest metadata area") \
  X(PvMdaUsedCount, pv_mda_used_count, Pv_mda_used_count, "pv_mda_used_count", Number, \
    "Number of metadata areas in use") \
  X(PvMissing, pv_missing, Pv_missing, "pv_missing", Flag, \
    "Set if this device is missing in system") \
  X(PvPeAllocCount, pv_pe_alloc_count, Pv_pe_alloc_count, "pv_pe_alloc_count", Number, \
    "Total number of allocated Physical Extents") \
  X(PvPeCount, pv_pe_count, Pv_pe_count, "pv_pe_count", Number, \
    "Total number of Physical Extents") \
  X(PvSize, pv_size, Pv_size, "pv_size_bytes", Size, \
    "Size of PV") \
  X(PvUsed, pv_used, Pv_used, "pv_used", Size, \
    "Total amount of allocated space")


// vg_uuid identifies a group and stays the same when the group is renamed, while vg_name can
// change or, with disks from another host, occur twice. No key list of the PV, LV or segment
// family has vg_uuid or vg_name: those records belong to the VG whose list stands in the same
// report element, which index_walk.cpp reads into one LvmInfo along with them. Code that joins the
// families has to keep the element at hand, since a lone PV or LV record carries no VG uuid.
#define QUORVANE_LVM_VG_KEYS(X) \
  X(vg_uuid, Vg_uuid) \
  X(vg_name, Vg_name)

// Five keys, lv_count, max_lv, max_pv, pv_count and snap_count, have no vg_ of their own and their
// gauges gain it, so lv_count becomes vg_lv_count and is not taken for a figure of the LV family.
// Zero needs care in this list: in max_lv and max_pv it stands for no limit, and in vg_mda_copies
// it is what "unmanaged" turns into, where the text "2" gives 2. Every Size row here ends in
// _bytes, unlike in the PV list. The rows follow the byte order of the report keys, so a new one
// has a fixed place.
#define QUORVANE_LVM_VG_GAUGES(X) \
  X(LvCount, lv_count, Lv_count, "vg_lv_count", Number, \
    "Number of LVs") \
  X(MaxLv, max_lv, Max_lv, "vg_max_lv", Number, \
    "Maximum number of LVs allowed in VG or 0 if unlimited") \
  X(MaxPv, max_pv, Max_pv, "vg_max_pv", Number, \
    "Maximum number of PVs allowed in VG or 0 if unlimited") \
  X(PvCount, pv_count, Pv_count, "vg_pv_count", Number, \
    "Number of PVs in VG") \
  X(SnapCount, snap_count, Snap_count, "vg_snap_count", Number, \
    "Number of snapshots") \
  X(VgClustered, vg_clustered, Vg_clustered, "vg_clustered", Flag, \
    "Set if VG is clustered") \
  X(VgExported, vg_exported, Vg_exported, "vg_exported", Flag, \
    "Set if VG is exported") \
  X(VgExtendable, vg_extendable, Vg_extendable, "vg_extendable", Flag, \
    "Set if VG is extendable") \
  X(VgExtentCount, vg_extent_count, Vg_extent_count, "vg_extent_count", Number, \
    "Total number of Physical Extents") \
  X(VgExtentSize, vg_extent_size, Vg_extent_size, "vg_extent_size_bytes", Size, \
    "Size of Physical Extents") \
  X(VgFree, vg_free, Vg_free, "vg_free_bytes", Size, \
    "Total amount of free space in bytes") \
  X(VgFreeCount, vg_free_count, Vg_free_count, "vg_free_count", Number, \
    "Total number of unallocated Physical Extents") \
  X(VgMdaCopies, vg_mda_copies, Vg_mda_copies, "vg_mda_copies", MdaCopies, \
    "Target number of in use metadata areas in the VG") \
  X(VgMdaCount, vg_mda_count, Vg_mda_count, "vg_mda_count", Number, \
    "Number of metadata areas") \
  X(VgMdaFree, vg_mda_free, Vg_mda_free, "vg_mda_free_bytes", Size, \
    "Free metadata area space for this VG") \
  X(VgMdaSize, vg_mda_size, Vg_mda_size, "vg_mda_size_bytes", Size, \
    "Size of smallest metadata area for this VG") \
  X(VgMdaUsedCount, vg_mda_used_count, Vg_mda_used_count, "vg_mda_used_count", Number, \
    "Number of metadata areas in use on this VG") \
  X(VgMissingPvCount, vg_missing_pv_count, Vg_missing_pv_count, "vg_missing_pv_count", Number, \
    "Number of PVs in VG which are missing") \
  X(VgPartial, vg_partial, Vg_partial, "vg_partial", Flag, \
    "Set if VG is partial") \
  X(VgSeqNo, vg_seqno, Vg_seqno, "vg_seqno", Number, \
    "Revision number of internal metadata") \
  X(VgShared, vg_shared, Vg_shared, "vg_shared", Flag, \
    "Set if VG is shared") \
  X(VgSize, vg_size, Vg_size, "vg_size_bytes", Size, \
    "Total size of VG in bytes")


// pool_lv and origin tie an LV to others: a thin volume gives its pool in the first, a snapshot
// the LV it was taken of in the second. For an LV without such a tie the text is empty, so empty
// means no relation and not a fault. lv_name is unique only within its VG, and lv_full_name puts
// the VG in front, as in "vg0/root", which keeps two LVs called root in vg0 and vg1 apart.
// lv_layout and lv_role can hold several words joined by commas, such as "thin,sparse", so looking
// for one word needs a split.
#define QUORVANE_LVM_LV_KEYS(X) \
  X(lv_uuid, Lv_uuid) \
  X(lv_name, Lv_name) \
  X(lv_full_name, Lv_full_name) \
  X(lv_layout, Lv_layout) \
  X(lv_role, Lv_role) \
  X(pool_lv, Pool_lv) \
  X(origin, Origin)

// The value -1 has a different sense by conversion here: unknown for a Flag row, "auto" for
// lv_read_ahead, and not active or not persistent for the major and minor numbers, so it must not
// be summed or taken as a size. Time appears only in this family and counts from UTC: "1970-01-02
// 00:00:00 +0100" is 86400 - 3600 = 82800. Rows follow the byte order of the report key, with "_"
// before letters, hence lv_merge_failed before lv_merging and raid_write_behind before
// raidintegrityblocksize. copy_percent and sync_percent share a help text but remain two fields
// with two gauges.
#define QUORVANE_LVM_LV_GAUGES(X) \
  X(CacheDirtyBlocks, cache_dirty_blocks, Cache_dirty_blocks, "lv_cache_dirty_blocks", Number, \
    "Dirty cache blocks") \
  X(CacheReadHits, cache_read_hits, Cache_read_hits, "lv_cache_read_hits", Number, \
    "Cache read hits") \
  X(CacheReadMisses, cache_read_misses, Cache_read_misses, "lv_cache_read_misses", Number, \
    "Cache read misses") \
  X(CacheTotalBlocks, cache_total_blocks, Cache_total_blocks, "lv_cache_total_blocks", Number, \
    "Total cache blocks") \
  X(CacheUsedBlocks, cache_used_blocks, Cache_used_blocks, "lv_cache_used_blocks", Number, \
    "Used cache blocks") \
  X(CacheWriteHits, cache_write_hits, Cache_write_hits, "lv_cache_write_hits", Number, \
    "Cache write hits") \
  X(CacheWriteMisses, cache_write_misses, Cache_write_misses, "lv_cache_write_misses", Number, \
    "Cache write misses") \
  X(CopyPercent, copy_percent, Copy_percent, "lv_copy_percent", Number, \
    "For Cache, RAID, mirrors and pvmove, current percentage in-sync") \
  X(DataPercent, data_percent, Data_percent, "lv_data_percent", Number, \
    "For snapshot, cache and thin pools and volumes, the percentage full if LV is active") \
  X(IntegrityMismatches, integritymismatches, Integritymismatches, "lv_integritymismatches", Number, \
    "The number of integrity mismatches") \
  X(LvActiveExclusively, lv_active_exclusively, Lv_active_exclusively, "lv_active_exclusively", Flag, \
    "Set if the LV is active exclusively") \
  X(LvActiveLocally, lv_active_locally, Lv_active_locally, "lv_active_locally", Flag, \
    "Set if the LV is active locally") \
  X(LvActiveRemotely, lv_active_remotely, Lv_active_remotely, "lv_active_remotely", Flag, \
    "Set if the LV is active remotely") \
  X(LvAllocationLocked, lv_allocation_locked, Lv_allocation_locked, "lv_allocation_locked", Flag, \
    "Set if LV is locked against allocation changes") \
  X(LvCheckNeeded, lv_check_needed, Lv_check_needed, "lv_check_needed", Flag, \
    "For thin pools and cache volumes, whether metadata check is needed") \
  X(LvConverting, lv_converting, Lv_converting, "lv_converting", Flag, \
    "Set if LV is being converted") \
  X(LvDeviceOpen, lv_device_open, Lv_device_open, "lv_device_open", Flag, \
    "Set if LV device is open") \
  X(LvFixedMinor, lv_fixed_minor, Lv_fixed_minor, "lv_fixed_minor", Flag, \
    "Set if LV has fixed minor number assigned") \
  X(LvHistorical, lv_historical, Lv_historical, "lv_historical", Flag, \
    "Set if the LV is historical") \
  X(LvImageSynced, lv_image_synced, Lv_image_synced, "lv_image_synced", Flag, \
    "Set if mirror/RAID image is synchronized") \
  X(LvInactiveTable, lv_inactive_table, Lv_inactive_table, "lv_inactive_table", Flag, \
    "Set if LV has inactive table present") \
  X(LvInitialImageSync, lv_initial_image_sync, Lv_initial_image_sync, "lv_initial_image_sync", Flag, \
    "Set if mirror/RAID images underwent initial resynchronization") \
  X(LvKernelMajor, lv_kernel_major, Lv_kernel_major, "lv_kernel_major", Number, \
    "Currently assigned major number or -1 if LV is not active") \
  X(LvKernelMinor, lv_kernel_minor, Lv_kernel_minor, "lv_kernel_minor", Number, \
    "Currently assigned minor number or -1 if LV is not active") \
  X(LvLiveTable, lv_live_table, Lv_live_table, "lv_live_table", Flag, \
    "Set if LV has live table present") \
  X(LvMajor, lv_major, Lv_major, "lv_major", Number, \
    "Persistent major number or -1 if not persistent") \
  X(LvMergeFailed, lv_merge_failed, Lv_merge_failed, "lv_merge_failed", Flag, \
    "Set if snapshot merge failed") \
  X(LvMerging, lv_merging, Lv_merging, "lv_merging", Flag, \
    "Set if snapshot LV is being merged to origin") \
  X(LvMetadataSize, lv_metadata_size, Lv_metadata_size, "lv_metadata_size_bytes", Size, \
    "For thin and cache pools, the size of the LV that holds the metadata") \
  X(LvMinor, lv_minor, Lv_minor, "lv_minor", Number, \
    "Persistent minor number or -1 if not persistent") \
  X(LvReadAhead, lv_read_ahead, Lv_read_ahead, "lv_read_ahead_bytes", ReadAhead, \
    "Read ahead setting") \
  X(LvSize, lv_size, Lv_size, "lv_size_bytes", Size, \
    "Size of LV") \
  X(LvSkipActivation, lv_skip_activation, Lv_skip_activation, "lv_skip_activation", Flag, \
    "Set if LV is skipped on activation") \
  X(LvSnapshotInvalid, lv_snapshot_invalid, Lv_snapshot_invalid, "lv_snapshot_invalid", Flag, \
    "Set if snapshot LV is invalid") \
  X(LvSuspended, lv_suspended, Lv_suspended, "lv_suspended", Flag, \
    "Set if LV is suspended") \
  X(LvTime, lv_time, Lv_time, "lv_time", Time, \
    "Creation time of the LV, if known") \
  X(LvTimeRemoved, lv_time_removed, Lv_time_removed, "lv_time_removed", Time, \
    "Removal time of the LV, if known") \
  X(MetadataPercent, metadata_percent, Metadata_percent, "lv_metadata_percent", Number, \
    "For cache and thin pools, the percentage of metadata full if LV is active") \
  X(OriginSize, origin_size, Origin_size, "lv_origin_size_bytes", Size, \
    "For snapshots, the size of the origin device of this LV") \
  X(RaidMaxRecoveryRate, raid_max_recovery_rate, Raid_max_recovery_rate, "lv_raid_max_recovery_rate", Number, \
    "For RAID1, the maximum recovery I/O load in kiB/sec/disk") \
  X(RaidMinRecoveryRate, raid_min_recovery_rate, Raid_min_recovery_rate, "lv_raid_min_recovery_rate", Number, \
    "For RAID1, the minimum recovery I/O load in kiB/sec/disk") \
  X(RaidMismatchCount, raid_mismatch_count, Raid_mismatch_count, "lv_raid_mismatch_count", Number, \
    "For RAID, number of mismatches found or repaired") \
  X(RaidWriteBehind, raid_write_behind, Raid_write_behind, "lv_raid_write_behind", Number, \
    "For RAID1, the number of outstanding writes allowed to writemostly devices") \
  X(RaidIntegrityBlockSize, raidintegrityblocksize, Raidintegrityblocksize, "lv_raidintegrityblocksize", Number, \
    "The integrity block size") \
  X(SegCount, seg_count, Seg_count, "lv_seg_count", Number, \
    "Number of segments in LV") \
  X(SnapPercent, snap_percent, Snap_percent, "lv_snap_percent", Number, \
    "For snapshots, the percentage full if LV is active") \
  X(SyncPercent, sync_percent, Sync_percent, "lv_sync_percent", Number, \
    "For Cache, RAID, mirrors and pvmove, current percentage in-sync") \
  X(VdoSavingPercent, vdo_saving_percent, Vdo_saving_percent, "lv_vdo_saving_percent", Number, \
    "For vdo pools, percentage of saved space") \
  X(VdoUsedSize, vdo_used_size, Vdo_used_size, "lv_vdo_used_size_bytes", Size, \
    "For vdo pools, currently used space") \
  X(WritecacheError, writecache_error, Writecache_error, "lv_writecache_error", Number, \
    "Total writecache errors") \
  X(WritecacheFreeBlocks, writecache_free_blocks, Writecache_free_blocks, "lv_writecache_free_blocks", Number, \
    "Total writecache free blocks") \
  X(WritecacheTotalBlocks, writecache_total_blocks, Writecache_total_blocks, "lv_writecache_total_blocks", Number, \
    "Total writecache blocks") \
  X(WritecacheWritebackBlocks, writecache_writeback_blocks, Writecache_writeback_blocks, "lv_writecache_writeback_blocks", Number, \
    "Total writecache writeback blocks")

// A segment is labelled by its PV, its LV (empty for free space) and its
// start, which keeps two segments of one PV and LV apart.
#define QUORVANE_LVM_PVSEG_KEYS(X) \
  X(pv_uuid, Pv_uuid) \
  X(lv_uuid, Lv_uuid)

// The two gauges differ in unit. pvseg_size counts extents and is turned into bytes with the
// extent size of the segment's VG: 10 extents of 4 MiB give 10 * 4194304 = 41943040. pvseg_start
// is a plain Number and remains a count of extents, so a segment at extent 5 gives 5, and adding
// both gauges does not give the segment's end. The start is also a label, though it stands in this
// list and not among the keys, so code that gathers labels from the key list alone would give two
// segments of one PV and LV the same labels.
#define QUORVANE_LVM_PVSEG_GAUGES(X) \
  X(PvSegSize, pvseg_size, Pvseg_size, "pvseg_size_bytes", Extents, \
    "Size of PV Segment") \
  X(PvSegStart, pvseg_start, Pvseg_start, "pvseg_start", Number, \
    "Offset to the start of PV Segment on the underlying device")

// clang-format on
