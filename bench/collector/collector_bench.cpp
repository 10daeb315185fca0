// The families' own share of a scrape on a large host (100 VGs, 1,000 PVs,
// 10,000 LVs, 30,000 PV segments): no lvm process and no JSON, only copying the
// records, converting every value and emitting the samples. The whole scrape,
// processes included, is measured by scripts/bench-scrape.sh.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/quorvane.h"
#include "exposition/encode.h"
#include "exposition/registry.h"
#include "log/plain_log.h"

namespace quorvane::collector {
namespace {

// The records view their text: what is made here lives as long as the
// report, which is never freed.
std::string_view Kept(std::string s) {
  // A deque never moves its elements when it grows at the end, so views handed out earlier stay
  // valid. A vector would move its strings on growth, and views of short ones, whose text lies
  // inside the string object, would dangle.
  static auto* text = new std::deque<std::string>;
  return text->emplace_back(std::move(s));
}

// The kind keeps the numbering of VGs, LVs and PVs apart: Uuid(2, 7) is 35 'x' followed by "2-7".
// The padding length is unsigned, so kind, dash and number together must not exceed 38 characters.
std::string_view Uuid(int kind, int n) {
  // Real UUIDs are 38 characters; only uniqueness matters here.
  std::string s = std::to_string(kind) + "-" + std::to_string(n);
  return Kept(std::string(38 - s.size(), 'x') + s);
}

std::vector<lvm::LvmInfo> LargeReport() {
  std::vector<lvm::LvmInfo> report(100);
  // Both run on across VGs, so no UUID repeats in the report: the first LV of the second VG is
  // number 100.
  int pv_n = 0, lv_n = 0;
  for (int v = 0; v < 100; ++v) {
    auto& e = report[v];
    lvm::VgInfo vg{};
    vg.Vg_uuid = Uuid(1, v);
    // Literals live as long as the program and can be viewed directly. Only text built at run time
    // has to go through Kept.
    vg.Lv_count = "100", vg.Max_lv = "0", vg.Max_pv = "0", vg.Pv_count = "10";
    vg.Snap_count = "0", vg.Vg_extendable = "extendable",
    vg.Vg_extent_count = "2559";
    vg.Vg_extent_size = "4.00m", vg.Vg_free = "<1.82t", vg.Vg_free_count = "12";
    vg.Vg_mda_copies = "unmanaged", vg.Vg_mda_count = "10",
    vg.Vg_mda_free = "507.50k";
    vg.Vg_mda_size = "1020.00k", vg.Vg_mda_used_count = "10",
    vg.Vg_missing_pv_count = "0";
    vg.Vg_seqno = "42", vg.Vg_size = "<9.99g";
    e.VG.push_back(vg);
    // The LVs come before the PVs because the segments below take their LV UUIDs from e.LV.
    for (int l = 0; l < 100; ++l) {
      lvm::LvInfo lv{};
      lv.Lv_uuid = Uuid(2, lv_n++);
      lv.Lv_check_needed = "unknown", lv.Lv_device_open = "unknown",
      lv.Lv_live_table = "unknown";
      lv.Lv_merge_failed = "unknown", lv.Lv_snapshot_invalid = "unknown";
      lv.Lv_inactive_table = "unknown", lv.Lv_kernel_major = "-1",
      lv.Lv_kernel_minor = "-1";
      lv.Lv_major = "-1", lv.Lv_minor = "-1", lv.Lv_read_ahead = "auto",
      lv.Lv_size = "12.00m";
      lv.Lv_time = "2023-05-01 10:00:00 +0800", lv.Seg_count = "3";
      lv.Raidintegrityblocksize = "-1";
      e.LV.push_back(lv);
    }
    for (int p = 0; p < 10; ++p) {
      lvm::PvInfo pv{};
      pv.Pv_uuid = Uuid(3, pv_n++);
      pv.Dev_size = "1.00g", pv.Pe_start = "1.00m",
      pv.Pv_allocatable = "allocatable";
      pv.Pv_ba_size = "0 ", pv.Pv_ba_start = "0 ", pv.Pv_ext_vsn = "2",
      pv.Pv_free = "48.00m";
      pv.Pv_in_use = "used", pv.Pv_major = "7",
      pv.Pv_minor = Kept(std::to_string(p));
      pv.Pv_mda_count = "1", pv.Pv_mda_free = "507.50k",
      pv.Pv_mda_size = "1020.00k";
      pv.Pv_mda_used_count = "1", pv.Pv_pe_alloc_count = "243",
      pv.Pv_pe_count = "255";
      pv.Pv_size = "1020.00m", pv.Pv_used = "972.00m";
      for (int s = 0; s < 30; ++s) {
        // Every tenth segment (s = 0, 10, 20) has no LV, as free space would. The others map three
        // neighbours to one LV: p = 0, s = 3 to 5 give LV 1, and the last, p = 9, s = 29, gives
        // 299 / 3 = 99, the last index of e.LV. Changing any of the counts 100, 10 or 30 means
        // checking this index again.
        e.PVSEG.push_back(
            {.Pv_uuid = pv.Pv_uuid,
             .Lv_uuid = s % 10 ? e.LV[(p * 30 + s) / 3].Lv_uuid : "",
             .Pvseg_size = "8",
             .Pvseg_start = Kept(std::to_string(s * 8))});
      }
      e.PV.push_back(std::move(pv));
    }
  }
  return report;
}

const std::vector<lvm::LvmInfo>& Report() {
  static const auto* report = new std::vector<lvm::LvmInfo>(LargeReport());
  return *report;
}

class CountingSink final : public exposition::MetricSink {
 public:
  void Gauge(const exposition::Desc&, double value,
             std::span<const std::string_view> labels) override {
    // Nothing else reads the value or the labels, so without these two calls the compiler could
    // drop the work that makes them.
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(labels.data());
    ++samples;
  }
  void ReportError(Failure) override {}
  size_t samples = 0;
};

void BM_QuorvaneCollect(benchmark::State& state) {
  // The source returns by value, so each call copies all the records, while the text they view
  // stays shared.
  auto q = NewQuorvane(
      []() -> Result<std::vector<lvm::LvmInfo>> { return Report(); });
  // Holds back plain-log lines during the rounds, so that writing them to standard error is not
  // part of the time.
  log::plain::ScopedCapture quiet;
  for (auto _ : state) {
    // A new sink each round makes the counter the samples of one scrape, not a running sum.
    CountingSink sink;
    q->Collect(sink);
    state.counters["samples"] = static_cast<double>(sink.samples);
  }
}
BENCHMARK(BM_QuorvaneCollect)->Unit(benchmark::kMillisecond);

void BM_GatherAndEncodeText(benchmark::State& state) {
  auto registry = std::make_shared<Registry>();
  // The family goes into the inner registry, which is then registered as a single collector with
  // the exposition registry.
  registry->Register(NewQuorvane(
      []() -> Result<std::vector<lvm::LvmInfo>> { return Report(); }));
  exposition::Registry reg;
  if (!reg.Register(registry)) state.SkipWithError("registering failed");
  log::plain::ScopedCapture quiet;
  for (auto _ : state) {
    auto gathered = reg.Gather();
    if (!gathered) {
      // SkipWithError does not leave a range-based loop by itself. Without the break, the empty
      // result would be dereferenced below.
      state.SkipWithError(gathered.error().Text().c_str());
      break;
    }
    auto text =
        exposition::EncodeToString(*gathered, exposition::Format::kText);
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_GatherAndEncodeText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::collector
