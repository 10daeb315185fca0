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

// Every field of the family lists, so that a field added there is checked
// here too.
template <class Record>
using Fields = std::span<const ReportField<Record>>;
const Fields<PvInfo> kPvFields = ReportFields<PvInfo>();
const Fields<VgInfo> kVgFields = ReportFields<VgInfo>();
const Fields<LvInfo> kLvFields = ReportFields<LvInfo>();
const Fields<PvSegInfo> kPvSegFields = ReportFields<PvSegInfo>();

template <class Record>
std::vector<std::string> Row(const Record& r, Fields<Record> fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.emplace_back(r.*(f.member));
  return out;
}

template <class Record>
std::string Keys(Fields<Record> fields) {
  std::string out;
  for (const auto& f : fields)
    out += std::string(out.empty() ? "" : ",") + std::string(f.key);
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
std::vector<std::vector<std::string>> Rows(const std::vector<Record>& records,
                                           Fields<Record> fields) {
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
                keys + " --units b --nosuffix --noheadings --separator '|'");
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
  for (const auto& s : pvsegs) ++segments_per_lv[std::string(s.Lv_uuid)];
  EXPECT_EQ(segments_per_lv.size(), 4u);  // three LVs and free space
  int two_segment_lvs = 0;
  for (const auto& [uuid, n] : segments_per_lv)
    two_segment_lvs += !uuid.empty() && n == 2;
  EXPECT_EQ(two_segment_lvs, 1);
  std::vector<std::string> sizes;
  for (const auto& lv : lvs) sizes.emplace_back(lv.Lv_size);
  std::sort(sizes.begin(), sizes.end());
  // Exact bytes, as the exporter has lvm print them.
  EXPECT_EQ(sizes,
            (std::vector<std::string>{"12582912", "16777216", "8388608"}));
  EXPECT_TRUE(testing::ListDir(tmp).empty());
}

}  // namespace
}  // namespace quorvane::lvm
