// GetLvmReport against the real lvm2 on loop devices. The exporter runs plain
// `lvm fullreport ...`; a fake `lvm` first on PATH adds `--devices` so that
// only this lab is seen. The records are compared with what lvm's row reports
// (pvs, vgs, lvs, pvs --segments) print for the same fields: another output
// path of lvm, parsed here without the JSON decoder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lvm/acquire.h"
#include "lvm/report.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteExecutable;

struct ShellResult {
  int status;
  std::string output;
};

// Runs a shell command with popen, not with the code under test.
ShellResult Sh(const std::string& command) {
  ShellResult r{-1, {}};
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
    r.output.append(buf, n);
  r.status = ::pclose(pipe);
  return r;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

template <class Record>
struct Field {
  const char* key;
  std::string Record::*member;
};

#define F(R, key, Member) \
  Field<R> { key, &R::Member }
const std::vector<Field<PvInfo>> kPvFields = {
    F(PvInfo, "pv_uuid", Pv_uuid),
    F(PvInfo, "dev_size", Dev_size),
    F(PvInfo, "pe_start", Pe_start),
    F(PvInfo, "pv_allocatable", Pv_allocatable),
    F(PvInfo, "pv_ba_size", Pv_ba_size),
    F(PvInfo, "pv_ba_start", Pv_ba_start),
    F(PvInfo, "pv_duplicate", Pv_duplicate),
    F(PvInfo, "pv_exported", Pv_exported),
    F(PvInfo, "pv_ext_vsn", Pv_ext_vsn),
    F(PvInfo, "pv_free", Pv_free),
    F(PvInfo, "pv_in_use", Pv_in_use),
    F(PvInfo, "pv_major", Pv_major),
    F(PvInfo, "pv_minor", Pv_minor),
    F(PvInfo, "pv_mda_count", Pv_mda_count),
    F(PvInfo, "pv_mda_free", Pv_mda_free),
    F(PvInfo, "pv_mda_size", Pv_mda_size),
    F(PvInfo, "pv_mda_used_count", Pv_mda_used_count),
    F(PvInfo, "pv_missing", Pv_missing),
    F(PvInfo, "pv_pe_alloc_count", Pv_pe_alloc_count),
    F(PvInfo, "pv_pe_count", Pv_pe_count),
    F(PvInfo, "pv_size", Pv_size),
    F(PvInfo, "pv_used", Pv_used),
};
const std::vector<Field<VgInfo>> kVgFields = {
    F(VgInfo, "vg_uuid", Vg_uuid),
    F(VgInfo, "lv_count", Lv_count),
    F(VgInfo, "max_lv", Max_lv),
    F(VgInfo, "max_pv", Max_pv),
    F(VgInfo, "pv_count", Pv_count),
    F(VgInfo, "snap_count", Snap_count),
    F(VgInfo, "vg_clustered", Vg_clustered),
    F(VgInfo, "vg_exported", Vg_exported),
    F(VgInfo, "vg_extendable", Vg_extendable),
    F(VgInfo, "vg_extent_count", Vg_extent_count),
    F(VgInfo, "vg_extent_size", Vg_extent_size),
    F(VgInfo, "vg_free", Vg_free),
    F(VgInfo, "vg_free_count", Vg_free_count),
    F(VgInfo, "vg_mda_copies", Vg_mda_copies),
    F(VgInfo, "vg_mda_count", Vg_mda_count),
    F(VgInfo, "vg_mda_free", Vg_mda_free),
    F(VgInfo, "vg_mda_size", Vg_mda_size),
    F(VgInfo, "vg_mda_used_count", Vg_mda_used_count),
    F(VgInfo, "vg_missing_pv_count", Vg_missing_pv_count),
    F(VgInfo, "vg_partial", Vg_partial),
    F(VgInfo, "vg_seqno", Vg_seqno),
    F(VgInfo, "vg_shared", Vg_shared),
    F(VgInfo, "vg_size", Vg_size),
};
const std::vector<Field<LvInfo>> kLvFields = {
    F(LvInfo, "lv_uuid", Lv_uuid),
    F(LvInfo, "cache_dirty_blocks", Cache_dirty_blocks),
    F(LvInfo, "cache_read_hits", Cache_read_hits),
    F(LvInfo, "cache_read_misses", Cache_read_misses),
    F(LvInfo, "cache_total_blocks", Cache_total_blocks),
    F(LvInfo, "cache_used_blocks", Cache_used_blocks),
    F(LvInfo, "cache_write_hits", Cache_write_hits),
    F(LvInfo, "cache_write_misses", Cache_write_misses),
    F(LvInfo, "copy_percent", Copy_percent),
    F(LvInfo, "data_percent", Data_percent),
    F(LvInfo, "integritymismatches", Integritymismatches),
    F(LvInfo, "lv_active_exclusively", Lv_active_exclusively),
    F(LvInfo, "lv_active_locally", Lv_active_locally),
    F(LvInfo, "lv_active_remotely", Lv_active_remotely),
    F(LvInfo, "lv_allocation_locked", Lv_allocation_locked),
    F(LvInfo, "lv_check_needed", Lv_check_needed),
    F(LvInfo, "lv_converting", Lv_converting),
    F(LvInfo, "lv_device_open", Lv_device_open),
    F(LvInfo, "lv_fixed_minor", Lv_fixed_minor),
    F(LvInfo, "lv_historical", Lv_historical),
    F(LvInfo, "lv_image_synced", Lv_image_synced),
    F(LvInfo, "lv_inactive_table", Lv_inactive_table),
    F(LvInfo, "lv_initial_image_sync", Lv_initial_image_sync),
    F(LvInfo, "lv_kernel_major", Lv_kernel_major),
    F(LvInfo, "lv_kernel_minor", Lv_kernel_minor),
    F(LvInfo, "lv_live_table", Lv_live_table),
    F(LvInfo, "lv_major", Lv_major),
    F(LvInfo, "lv_merge_failed", Lv_merge_failed),
    F(LvInfo, "lv_merging", Lv_merging),
    F(LvInfo, "lv_metadata_size", Lv_metadata_size),
    F(LvInfo, "lv_minor", Lv_minor),
    F(LvInfo, "lv_read_ahead", Lv_read_ahead),
    F(LvInfo, "lv_size", Lv_size),
    F(LvInfo, "lv_skip_activation", Lv_skip_activation),
    F(LvInfo, "lv_snapshot_invalid", Lv_snapshot_invalid),
    F(LvInfo, "lv_suspended", Lv_suspended),
    F(LvInfo, "lv_time", Lv_time),
    F(LvInfo, "lv_time_removed", Lv_time_removed),
    F(LvInfo, "metadata_percent", Metadata_percent),
    F(LvInfo, "origin_size", Origin_size),
    F(LvInfo, "raid_max_recovery_rate", Raid_max_recovery_rate),
    F(LvInfo, "raid_min_recovery_rate", Raid_min_recovery_rate),
    F(LvInfo, "raid_mismatch_count", Raid_mismatch_count),
    F(LvInfo, "raid_write_behind", Raid_write_behind),
    F(LvInfo, "raidintegrityblocksize", Raidintegrityblocksize),
    F(LvInfo, "seg_count", Seg_count),
    F(LvInfo, "snap_percent", Snap_percent),
    F(LvInfo, "sync_percent", Sync_percent),
    F(LvInfo, "vdo_saving_percent", Vdo_saving_percent),
    F(LvInfo, "vdo_used_size", Vdo_used_size),
    F(LvInfo, "writecache_error", Writecache_error),
    F(LvInfo, "writecache_free_blocks", Writecache_free_blocks),
    F(LvInfo, "writecache_total_blocks", Writecache_total_blocks),
    F(LvInfo, "writecache_writeback_blocks", Writecache_writeback_blocks),
};
const std::vector<Field<PvSegInfo>> kPvSegFields = {
    F(PvSegInfo, "pv_uuid", Pv_uuid),
    F(PvSegInfo, "lv_uuid", Lv_uuid),
    F(PvSegInfo, "pvseg_start", Pvseg_start),
    F(PvSegInfo, "pvseg_size", Pvseg_size),
};
#undef F

template <class Record>
std::vector<std::string> Row(const Record& r,
                             const std::vector<Field<Record>>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(r.*(f.member));
  return out;
}

template <class Record>
std::string Keys(const std::vector<Field<Record>>& fields) {
  std::string out;
  for (const auto& f : fields)
    out += std::string(out.empty() ? "" : ",") + f.key;
  return out;
}

// Rows of a "--noheadings --separator '|'" report, indentation removed.
std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    line.erase(0, line.find_first_not_of(' '));
    std::vector<std::string> row;
    std::size_t at = 0;
    while (true) {
      auto bar = line.find('|', at);
      row.push_back(line.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

template <class Record>
std::vector<std::vector<std::string>> Rows(
    const std::vector<Record>& records,
    const std::vector<Field<Record>>& fields) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : records) rows.push_back(Row(r, fields));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Two loop devices: one PV in a VG with three linear LVs, one of them in two
// segments around a hole, and one orphan PV.
class RealLvm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and lvm";
    lvm_ = Trim(Sh("command -v lvm").output);
    if (lvm_.empty() || Sh("command -v losetup").output.empty()) {
      GTEST_SKIP() << "needs lvm2 and losetup";
    }
    std::random_device rd;
    vg_ = "qvlab" + std::to_string(::getpid()) + "x" +
          std::to_string(rd() % 100000);
    for (const char* img : {"pv1.img", "pv2.img"}) {
      const std::string path = (dir_.path() / img).string();
      if (Sh("truncate -s 64M '" + path + "'").status != 0)
        GTEST_SKIP() << "cannot make images";
      std::string dev = Trim(Sh("losetup -f --show '" + path + "'").output);
      if (dev.empty()) GTEST_SKIP() << "no free loop device";
      devs_.push_back(dev);
    }
    devices_ = devs_[0] + "," + devs_[1];
    const std::string d = " --devices " + devices_ + " ";
    const std::string lv = "lvcreate -q" + d + "--driverloaded n -an -Zn ";
    const std::vector<std::string> steps = {
        "pvcreate -q" + d + devs_[0] + " " + devs_[1],
        "vgcreate -q" + d + vg_ + " " + devs_[0],
        lv + "-L 8M -n first " + vg_,
        lv + "-L 8M -n hole " + vg_,
        lv + "-L 12M -n third " + vg_,
        "lvremove -q -y" + d + vg_ + "/hole",
        // Two segments on one PV: the hole and the space after "third".
        lv + "-L 16M -n split " + vg_ + " " + devs_[0] + ":2-3 " + devs_[0] +
            ":7-8",
    };
    for (const auto& step : steps) {
      ASSERT_EQ(Sh(step).status, 0) << step;
    }
  }

  void TearDown() override {
    if (!devices_.empty()) {
      const std::string d = " --devices " + devices_ + " ";
      Sh("vgremove -ff -y" + d + vg_);
      Sh("pvremove -ff -y" + d + devs_[0] + " " + devs_[1]);
    }
    for (const auto& dev : devs_) Sh("losetup -d " + dev);
    if (!vg_.empty())
      Sh("rm -f /etc/lvm/backup/" + vg_ + " /etc/lvm/archive/" + vg_ + "_*");
  }

  std::string Report(const std::string& command, const std::string& keys) {
    auto r = Sh(lvm_ + " " + command + " --devices " + devices_ + " -o " +
                keys + " --noheadings --separator '|'");
    EXPECT_EQ(r.status, 0) << command;
    return r.output;
  }

  ScratchDir dir_;
  ScopedEnv quiet_{"LVM_SUPPRESS_FD_WARNINGS", "1"};
  std::string lvm_, vg_, devices_;
  std::vector<std::string> devs_;
};

TEST_F(RealLvm, RecordsMatchWhatLvmReports) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  WriteExecutable(bin / "lvm", "#!/bin/sh\nexec " + lvm_ +
                                   " \"$@\" --devices " + devices_ + "\n");
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  ScopedEnv tmpdir("TMPDIR", tmp.string());

  auto report = GetLvmReport();
  ASSERT_TRUE(report.has_value()) << report.error().Text();

  const auto pvs = GetPvInfo(*report);
  const auto vgs = GetVgInfo(*report);
  const auto lvs = GetLvInfo(*report);
  const auto pvsegs = GetPvSegInfo(*report);
  ASSERT_EQ(pvs.size(), 2u);
  ASSERT_EQ(vgs.size(), 1u);
  ASSERT_EQ(lvs.size(), 3u);

  EXPECT_EQ(Rows(pvs, kPvFields), Rows(Report("pvs", Keys(kPvFields))));
  EXPECT_EQ(Rows(vgs, kVgFields), Rows(Report("vgs", Keys(kVgFields))));
  EXPECT_EQ(Rows(lvs, kLvFields), Rows(Report("lvs -a", Keys(kLvFields))));
  EXPECT_EQ(Rows(pvsegs, kPvSegFields),
            Rows(Report("pvs --segments", Keys(kPvSegFields))));

  // What the lab was built to show.
  std::map<std::string, int> segments_per_lv;
  for (const auto& s : pvsegs) ++segments_per_lv[s.Lv_uuid];
  EXPECT_EQ(segments_per_lv.size(), 4u);  // three LVs and free space
  int two_segment_lvs = 0;
  for (const auto& [uuid, n] : segments_per_lv)
    two_segment_lvs += !uuid.empty() && n == 2;
  EXPECT_EQ(two_segment_lvs, 1);
  std::vector<std::string> sizes;
  for (const auto& lv : lvs) sizes.push_back(lv.Lv_size);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"12.00m", "16.00m", "8.00m"}));
  EXPECT_TRUE(testing::ListDir(tmp).empty());
}

}  // namespace
}  // namespace quorvane::lvm
