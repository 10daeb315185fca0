// Decoding reports of the size big hosts produce (tens of MB), valid UTF-8 and
// with a few bad bytes that force the repair copy.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "lvm/decode.h"
#include "lvm/padded_bytes.h"

namespace {

using quorvane::lvm::DecodeReport;
using quorvane::lvm::PaddedBytes;
using quorvane::lvm::RecordKinds;
using quorvane::lvm::ReportDecoder;

// Has the 6-4-4-4-4-4-6 shape of an LVM UUID as long as kind and i stay below 1,000,000. The
// second group is cut to four digits, and the last holds all of i and keeps the UUIDs apart:
// Uuid(3, 12345) is 000003-2345-AAAA-BBBB-CCCC-DDDD-012345.
std::string Uuid(int kind, int i) {
  return fmt::format("{:06d}-{:04d}-AAAA-BBBB-CCCC-DDDD-{:06d}", kind,
                     i % 10000, i);
}

// One element per VG, each with `lvs` LVs, as many LV segments and PV
// segments, and four PVs; every record with the keys lvm writes.
std::string Report(int vgs, int lvs) {
  std::string out = "{\n  \"report\": [\n";
  for (int v = 0; v < vgs; ++v) {
    // The comma goes before each element but the first, here and in the lists below, so no list
    // ends in a comma, which JSON forbids.
    out += v ? "    ,{\n" : "    {\n";
    // Doubled braces come out as one literal brace; a single pair takes the next argument.
    out += fmt::format(
        "      \"vg\": [{{\"vg_fmt\":\"lvm2\", \"vg_uuid\":\"{}\", "
        "\"vg_name\":\"vg{}\", "
        "\"vg_attr\":\"wz--n-\", \"vg_size\":\"<1.82t\", \"vg_free\":\"0 \", "
        "\"vg_extent_size\":\"4.00m\", \"vg_extent_count\":\"476931\", "
        "\"lv_count\":\"{}\", "
        "\"pv_count\":\"4\", \"vg_seqno\":\"1234\", "
        "\"vg_mda_copies\":\"unmanaged\"}}],\n",
        Uuid(1, v), v, lvs);
    out += "      \"pv\": [\n";
    for (int p = 0; p < 4; ++p) {
      // PVs are numbered through the report: VG 2 has 8 to 11. The names run from /dev/sda to
      // /dev/sdd with minors 0, 16, 32 and 48. Without the cast to char, 'a' + p would print as a
      // number.
      out += fmt::format(
          "        {}{{\"pv_fmt\":\"lvm2\", \"pv_uuid\":\"{}\", "
          "\"dev_size\":\"<465.76g\", "
          "\"pv_name\":\"/dev/sd{}\", \"pv_major\":\"8\", \"pv_minor\":\"{}\", "
          "\"pe_start\":\"1.00m\", \"pv_size\":\"<465.76g\", \"pv_free\":\"0 "
          "\", "
          "\"pv_used\":\"<465.76g\", \"pv_attr\":\"a--\", "
          "\"pv_allocatable\":\"allocatable\", "
          "\"pv_pe_count\":\"119234\", \"pv_pe_alloc_count\":\"119234\", "
          "\"pv_tags\":\"\", "
          "\"pv_mda_count\":\"1\", \"pv_in_use\":\"used\", \"pv_ba_start\":\"0 "
          "\"}}\n",
          p ? "," : "", Uuid(2, v * 4 + p), static_cast<char>('a' + p), p * 16);
    }
    out += "      ],\n      \"lv\": [\n";
    for (int l = 0; l < lvs; ++l) {
      // Names start again in each VG, while the UUID number runs on: with 1,000 LVs per VG, lv5 of
      // VG 2 has number 2005.
      out += fmt::format(
          "        {}{{\"lv_uuid\":\"{}\", \"lv_name\":\"lv{}\", "
          "\"lv_full_name\":\"vg{}/lv{}\", "
          "\"lv_path\":\"/dev/vg{}/lv{}\", \"lv_layout\":\"linear\", "
          "\"lv_role\":\"public\", "
          "\"lv_size\":\"10.00g\", \"seg_count\":\"1\", \"lv_major\":\"-1\", "
          "\"lv_minor\":\"-1\", \"lv_kernel_major\":\"253\", "
          "\"lv_kernel_minor\":\"{}\", "
          "\"lv_read_ahead\":\"auto\", \"lv_time\":\"2023-05-04 10:20:30 "
          "+0800\", "
          "\"lv_host\":\"host.example\", \"lv_active\":\"active\", "
          "\"lv_tags\":\"\", "
          "\"data_percent\":\"\", \"copy_percent\":\"\", "
          "\"lv_attr\":\"-wi-a-----\"}}\n",
          l ? "," : "", Uuid(3, v * lvs + l), l, v, l, v, l, l);
    }
    out += "      ],\n      \"pvseg\": [\n";
    for (int l = 0; l < lvs; ++l) {
      // Deals the segments to the four PVs in turn. The UUIDs repeat the formulas of the pv and lv
      // lists, and must change with them to name records that exist: with 1,000 LVs, segment 5 of
      // VG 1 starts at 12800, on PV 5, for LV 1005. Its 2560 extents of 4 MiB are the LV's 10 GiB.
      out += fmt::format(
          "        {}{{\"pvseg_start\":\"{}\", \"pvseg_size\":\"2560\", "
          "\"pv_uuid\":\"{}\", "
          "\"lv_uuid\":\"{}\"}}\n",
          l ? "," : "", l * 2560, Uuid(2, v * 4 + l % 4), Uuid(3, v * lvs + l));
    }
    out += "      ],\n      \"seg\": [\n";
    for (int l = 0; l < lvs; ++l) {
      out += fmt::format(
          "        {}{{\"segtype\":\"linear\", \"stripes\":\"1\", "
          "\"seg_start\":\"0 \", "
          "\"seg_size\":\"10.00g\", \"devices\":\"/dev/sda(0)\", "
          "\"seg_pe_ranges\":\"\"}}\n",
          l ? "," : "");
    }
    out += "      ]\n    }\n";
  }
  out += "  ]\n}\n";
  return out;
}

void BM_Decode(benchmark::State& state) {
  // The argument is the number of VGs, each with 1,000 LVs. The text is built once, before the
  // timing starts.
  const PaddedBytes bytes(Report(static_cast<int>(state.range(0)), 1000));
  for (auto _ : state) {
    // The decoded result takes its bytes along.
    state.PauseTiming();
    // Decoding consumes its input, so each round needs a copy, made while the clock is stopped.
    // The result is destroyed at the end of the round with the clock running, so freeing it
    // counts.
    PaddedBytes copy(bytes.view());
    state.ResumeTiming();
    auto r = DecodeReport(std::move(copy));
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

// As a scrape decodes: one decoder for its reports, each family keeping only
// its own records.
void BM_DecodeReused(benchmark::State& state, RecordKinds kept) {
  const PaddedBytes bytes(Report(static_cast<int>(state.range(0)), 1000));
  // Lives across the rounds, so whatever the decoder keeps from one report to the next is there
  // for the following one.
  ReportDecoder decoder;
  for (auto _ : state) {
    state.PauseTiming();
    PaddedBytes copy(bytes.view());
    state.ResumeTiming();
    auto r = decoder.Decode(std::move(copy), kept);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Counts the whole input whatever kinds are kept, so the rates of the three cases compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK_CAPTURE(BM_DecodeReused, all, RecordKinds::kAll)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeReused, lv_only, RecordKinds::kLv)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeReused, pv_only, RecordKinds::kPv)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond);

void BM_DecodeWithRepair(benchmark::State& state) {
  // With its quotes the search text matches only an lv_name, as in lv_full_name and lv_path a
  // slash stands before "lv7". Offset 3 is the digit, and 0xff occurs nowhere in valid UTF-8. The
  // report needs at least eight LVs per VG, or nothing is found.
  std::string text = Report(static_cast<int>(state.range(0)), 1000);
  // A bad byte in one LV name: the whole report takes the repair path.
  text[text.find("\"lv7\"") + 3] = '\xff';
  const PaddedBytes bytes(text);
  for (auto _ : state) {
    state.PauseTiming();
    PaddedBytes copy(bytes.view());
    state.ResumeTiming();
    auto r = DecodeReport(std::move(copy));
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
// The same size as the largest BM_Decode case, so the difference between the two is the cost of
// the repair.
BENCHMARK(BM_DecodeWithRepair)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
