// The text answer for the shapes of the four LVM families, checked by
// Prometheus's own parser (promtool) and kept as a golden file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "exposition/encode.h"
#include "exposition/registry.h"
#include "test_util.h"

namespace quorvane::exposition {
namespace {

constexpr char kGolden[] = "tests/fixtures/exposition/four_families.prom";

// Label values as LVM can report them, and worse: a normal UUID, an empty one,
// and one with quotes, backslashes, a line feed and non-ASCII text.
const std::vector<std::string> kUuids = {
    "p0Tkdt-Z2dp-0P8g-Cb3y-uUbE-eL8L-1Kr1rl",
    "",
    "we\"ird\\uu\nid-\xc3\xbc\xc3\xb1\xc3\xaf-\xe2\x82\xac-"
    "\xe6\x97\xa5\xe6\x9c\xac",
    "Aa1bcd-EF23-gh45-IJ67-kl89-MN01-op23Qr",
};

std::string FourFamiliesText() {
  const double inf = std::numeric_limits<double>::infinity();
  static const std::vector<Desc> pv = {
      NewDesc("pv", "", "pv_dev_size_bytes", "Size of underlying device",
              {"pv_uuid"}),
      NewDesc("pv", "", "pv_mda_count", "Number of metadata areas",
              {"pv_uuid"}),
      NewDesc("pv", "", "pv_size_bytes", "Size of PV", {"pv_uuid"}),
  };
  static const std::vector<Desc> vg = {
      NewDesc("vg", "", "vg_free_bytes", "Total amount of free space in bytes",
              {"vg_uuid"}),
      NewDesc("vg", "", "vg_size_bytes", "Total size of VG in bytes",
              {"vg_uuid"}),
  };
  static const std::vector<Desc> lv = {
      NewDesc("lv", "", "lv_data_percent",
              "For snapshot, cache and thin pools and volumes, the percentage "
              "full if LV "
              "is active",
              {"lv_uuid"}),
      NewDesc("lv", "", "lv_kernel_major",
              "Currently assigned major number or -1 if LV is not active",
              {"lv_uuid"}),
      NewDesc("lv", "", "lv_size_bytes", "Size of LV", {"lv_uuid"}),
      NewDesc("lv", "", "lv_time", "Creation time of the LV, if known",
              {"lv_uuid"}),
  };
  static const std::vector<Desc> seg = {
      NewDesc("pvseg", "", "pvseg_size_bytes", "Size of PV Segment",
              {"pv_uuid", "lv_uuid"}),
      NewDesc("pvseg", "", "pvseg_start",
              "Offset to the start of PV Segment on the underlying device",
              {"pv_uuid", "lv_uuid"}),
  };
  const std::array<double, 4> values = {1073741824, 0, std::nan(""), 4194304};
  auto reg = testing::RegistryOf([&](MetricSink& s) {
    for (size_t i = 0; i < kUuids.size(); ++i) {
      for (size_t d = 0; d < pv.size(); ++d)
        s.Gauge(pv[d], values[i] + d, {kUuids[i]});
    }
    for (size_t i = 0; i < kUuids.size(); ++i) {
      s.Gauge(vg[0], i == 1 ? inf : 3.5e9, {kUuids[i]});
      s.Gauge(vg[1], 1.5e-07 * static_cast<double>(i), {kUuids[i]});
    }
    for (size_t i = 0; i < kUuids.size(); ++i) {
      s.Gauge(lv[0], 12.5, {kUuids[i]});
      s.Gauge(lv[1], i == 0 ? 253 : -1, {kUuids[i]});
      s.Gauge(lv[2], values[i], {kUuids[i]});
      s.Gauge(lv[3], 1700000000 + static_cast<double>(i), {kUuids[i]});
    }
    // Segments: every PV with the next one's UUID as LV (and an empty LV).
    for (size_t i = 0; i < kUuids.size(); ++i) {
      const std::string& pv_uuid = kUuids[i];
      const std::string& lv_uuid = kUuids[(i + 1) % kUuids.size()];
      s.Gauge(seg[0], 4194304.0 * static_cast<double>(i), {pv_uuid, lv_uuid});
      s.Gauge(seg[1], -inf, {pv_uuid, lv_uuid});
    }
  });
  auto g = reg->Gather();
  if (!g) return "ERROR: " + g.error().Text();
  return EncodeToString(*g, Format::kText);
}

struct ToolRun {
  int status;
  std::string output;
};

ToolRun Promtool(const std::string& exposition) {
  char path[] = "/tmp/quorvane-promtool-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  FILE* f = fdopen(fd, "wb");
  std::fwrite(exposition.data(), 1, exposition.size(), f);
  std::fclose(f);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  unlink(path);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

TEST(Exposition, FourFamiliesMatchTheGoldenFile) {
  std::string text = FourFamiliesText();
  ASSERT_EQ(text.rfind("ERROR", 0), std::string::npos) << text;
  std::string diff = testing::CompareGolden(kGolden, text);
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(Exposition, FourFamiliesPassPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
  }
  std::string text = FourFamiliesText();
  ToolRun run = Promtool(text);
  // promtool exits 1 on a parse error and 3 when only lint rules complain; the
  // lint rules are about naming (for example a gauge ending in _count), which
  // the family tables fix, so those may stand but nothing else may.
  ASSERT_TRUE(run.status == 0 || run.status == 3) << run.status << "\n"
                                                  << run.output;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(
        line,
        "pv_pv_mda_count non-histogram and non-summary metrics should not "
        "have \"_count\" suffix");
  }

  // The check itself catches breakage: an unescaped quote must fail it.
  std::string broken = text;
  size_t at = broken.find("\\\"");
  ASSERT_NE(at, std::string::npos);
  broken.erase(at, 1);
  EXPECT_EQ(Promtool(broken).status, 1);
}

}  // namespace
}  // namespace quorvane::exposition
