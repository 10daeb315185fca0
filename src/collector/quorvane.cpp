#include "collector/quorvane.h"

#include <chrono>
#include <utility>

#include "collector/build_info.h"

namespace quorvane::collector {

Quorvane::Quorvane(PvExporter pv, VgExporter vg, LvExporter lv,
                   PvSegExporter pvseg)
    : build_info_(exposition::NewDesc(
          "quorvane", "", "build_info",
          "Version, revision and compiler of the running exporter; value 1.",
          {"version", "revision", "compiler"})),
      collect_duration_(exposition::NewDesc(
          "quorvane", "", "collect_duration_seconds",
          "Seconds a family took in this scrape, from its request for the LVM "
          "report to its last sample.",
          {"family"})),
      pvexporter(std::move(pv)),
      vgexporter(std::move(vg)),
      lvexporter(std::move(lv)),
      pvsegexporter(std::move(pvseg)) {}

void Quorvane::Collect(exposition::MetricSink& sink) const {
  using Clock = std::chrono::steady_clock;
  lvm::AcquisitionScope shared_buffers;
  double seconds[4];
  auto timed = [&](int i, auto&& collect) {
    const auto start = Clock::now();
    const bool ok = collect();
    seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
  };
  if (!timed(0, [&] { return pvexporter.PvCollect(sink); })) return;
  if (!timed(1, [&] { return vgexporter.VgCollect(sink); })) return;
  if (!timed(2, [&] { return lvexporter.Collect(sink); })) return;
  if (!timed(3, [&] { return pvsegexporter.PvSegCollect(sink); })) return;
  sink.Gauge(build_info_, 1, {kBuildVersion, kBuildRevision, kBuildCompiler});
  static constexpr std::string_view kFamilies[] = {"pv", "vg", "lv", "pvseg"};
  for (int i = 0; i < 4; ++i)
    sink.Gauge(collect_duration_, seconds[i], {kFamilies[i]});
}

void Quorvane::Describe(std::vector<const exposition::Desc*>& out) const {
  pvexporter.Describe(out);
  vgexporter.Describe(out);
  lvexporter.Describe(out);
  pvsegexporter.Describe(out);
  out.push_back(&build_info_);
  out.push_back(&collect_duration_);
}

std::shared_ptr<Quorvane> NewQuorvane() {
  return std::make_shared<Quorvane>(NewPvExporter(), NewVgExporter(),
                                    NewLvExporter(), NewPvSegExporter());
}

std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source) {
  auto pv = NewPvExporter(source);
  auto vg = NewVgExporter(source);
  auto lv = NewLvExporter(source);
  auto pvseg = NewPvSegExporter(std::move(source));
  return std::make_shared<Quorvane>(std::move(pv), std::move(vg), std::move(lv),
                                    std::move(pvseg));
}

}  // namespace quorvane::collector
