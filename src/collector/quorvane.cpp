#include "collector/quorvane.h"

#include <bit>
#include <chrono>
#include <optional>
#include <utility>

#include "collector/build_info.h"
#include "collector/family.h"

namespace quorvane::collector {
namespace {

// The report of the scrape that runs on this thread, while it is shared.
thread_local std::vector<lvm::LvmInfo>* shared_report = nullptr;

class SharedReportScope {
 public:
  explicit SharedReportScope(std::vector<lvm::LvmInfo>& report) {
    shared_report = &report;
  }
  ~SharedReportScope() { shared_report = nullptr; }
  SharedReportScope(const SharedReportScope&) = delete;
  SharedReportScope& operator=(const SharedReportScope&) = delete;
};

std::vector<lvm::LvmInfo> TakePart(std::vector<lvm::LvmInfo>& report,
                                   Part part) {
  std::vector<lvm::LvmInfo> out(report.size());
  for (std::size_t i = 0; i < report.size(); ++i) {
    lvm::LvmInfo& from = report[i];
    lvm::LvmInfo& to = out[i];
    to.SEG = from.SEG;
    to.text = from.text;
    switch (part) {
      // The PV and LV families name each object's VG, and the segments read
      // their VG's extent size last: every family but the last copies it.
      case Part::kPv:
        to.PV = std::move(from.PV);
        to.VG = from.VG;
        break;
      case Part::kVg:
        to.VG = from.VG;
        break;
      case Part::kLv:
        to.LV = std::move(from.LV);
        to.VG = from.VG;
        break;
      case Part::kPvSeg:
        to.VG = std::move(from.VG);
        to.PVSEG = std::move(from.PVSEG);
        break;
    }
  }
  return out;
}

// The record kinds the families in `run` read: each its own, and the VGs.
lvm::RecordKinds ReadKinds(std::uint32_t run) {
  using lvm::RecordKinds;
  static constexpr RecordKinds kOwn[kFamilyCount] = {
      RecordKinds::kPv, RecordKinds::kVg, RecordKinds::kLv,
      RecordKinds::kPvSeg};
  RecordKinds kinds = RecordKinds::kNone;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (run & (1u << i)) kinds = kinds | kOwn[i] | RecordKinds::kVg;
  }
  return kinds;
}

}  // namespace

lvm::ReportSource SharedPart(lvm::ReportSource own, Part part) {
  return [own = std::move(own), part]() -> Result<std::vector<lvm::LvmInfo>> {
    if (shared_report != nullptr) {
      return Result<std::vector<lvm::LvmInfo>>(boost::system::in_place_value,
                                               TakePart(*shared_report, part));
    }
    return own();
  };
}

Quorvane::Quorvane(PvExporter pv, VgExporter vg, LvExporter lv,
                   PvSegExporter pvseg, lvm::ReportSource shared)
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
      pvsegexporter(std::move(pvseg)),
      shared_(std::move(shared)) {}

void Quorvane::Collect(exposition::MetricSink& sink) const {
  CollectSelected(sink, {});
}

void Quorvane::CollectSelected(exposition::MetricSink& sink,
                               const exposition::Selection& selection) const {
  using Clock = std::chrono::steady_clock;
  const Collection collection = CurrentCollection();
  const std::uint32_t run = selection.families & collection.collected;
  lvm::AcquisitionScope shared_buffers(ReadKinds(run));
  // With a shared report every family asked for it when the one acquisition
  // began, so each family's time counts from there.
  const auto scrape_start = Clock::now();
  std::optional<std::vector<lvm::LvmInfo>> report;
  if (shared_ && std::popcount(run) > 1 &&
      lvm::CurrentSettings().shared_report) {
    report = detail::AcquireReport(shared_, sink);
    if (!report) return;
  }
  std::optional<SharedReportScope> sharing;
  if (report) sharing.emplace(*report);
  double seconds[kFamilyCount] = {};
  auto timed = [&](std::size_t i, auto&& collect) {
    if (!(run & (1u << i))) return true;
    const auto start = report ? scrape_start : Clock::now();
    const bool ok = collect(collection.kept[i]);
    seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
  };
  using Kept = detail::SeriesMask;
  if (!timed(0, [&](const Kept& k) { return pvexporter.Collect(sink, k); }))
    return;
  if (!timed(1, [&](const Kept& k) { return vgexporter.Collect(sink, k); }))
    return;
  if (!timed(2, [&](const Kept& k) { return lvexporter.Collect(sink, k); }))
    return;
  if (!timed(3, [&](const Kept& k) { return pvsegexporter.Collect(sink, k); }))
    return;
  sink.Gauge(build_info_, 1, {kBuildVersion, kBuildRevision, kBuildCompiler});
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (run & (1u << i)) {
      sink.Gauge(collect_duration_, seconds[i], {kFamilyNames[i]});
    }
  }
}

void Quorvane::Describe(std::vector<const exposition::Desc*>& out) const {
  pvexporter.Describe(out);
  vgexporter.Describe(out);
  lvexporter.Describe(out);
  pvsegexporter.Describe(out);
  out.push_back(&build_info_);
  out.push_back(&collect_duration_);
}

FamilySeries SeriesOfFamilies() {
  FamilySeries out;
  std::vector<const exposition::Desc*> descs;
  auto names = [&](const auto& exporter, std::vector<std::string>& into) {
    descs.clear();
    exporter.Describe(descs);
    for (const auto* desc : descs) into.push_back(desc->fq_name);
  };
  names(NewPvExporter({}), out[0]);
  names(NewVgExporter({}), out[1]);
  names(NewLvExporter({}), out[2]);
  names(NewPvSegExporter({}), out[3]);
  return out;
}

std::shared_ptr<Quorvane> NewQuorvane() {
  using lvm::DefaultReportSource;
  using lvm::RecordKinds;
  return std::make_shared<Quorvane>(
      NewPvExporter(SharedPart(
          DefaultReportSource(RecordKinds::kPv | RecordKinds::kVg), Part::kPv)),
      NewVgExporter(
          SharedPart(DefaultReportSource(RecordKinds::kVg), Part::kVg)),
      NewLvExporter(SharedPart(
          DefaultReportSource(RecordKinds::kLv | RecordKinds::kVg), Part::kLv)),
      NewPvSegExporter(SharedPart(
          DefaultReportSource(RecordKinds::kVg | RecordKinds::kPvSeg),
          Part::kPvSeg)),
      DefaultReportSource(RecordKinds::kAll));
}

std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source) {
  auto pv = NewPvExporter(SharedPart(source, Part::kPv));
  auto vg = NewVgExporter(SharedPart(source, Part::kVg));
  auto lv = NewLvExporter(SharedPart(source, Part::kLv));
  auto pvseg = NewPvSegExporter(SharedPart(source, Part::kPvSeg));
  return std::make_shared<Quorvane>(std::move(pv), std::move(vg), std::move(lv),
                                    std::move(pvseg), std::move(source));
}

}  // namespace quorvane::collector
