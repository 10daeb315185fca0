#include "collector/quorvane.h"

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
  using Clock = std::chrono::steady_clock;
  lvm::AcquisitionScope shared_buffers;
  // With a shared report every family asked for it when the one acquisition
  // began, so each family's time counts from there.
  const auto scrape_start = Clock::now();
  std::optional<std::vector<lvm::LvmInfo>> report;
  if (shared_ && lvm::CurrentSettings().shared_report) {
    report = detail::AcquireReport(shared_, sink);
    if (!report) return;
  }
  std::optional<SharedReportScope> sharing;
  if (report) sharing.emplace(*report);
  double seconds[4];
  auto timed = [&](int i, auto&& collect) {
    const auto start = report ? scrape_start : Clock::now();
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
  using lvm::DefaultReportSource;
  using lvm::RecordKinds;
  return std::make_shared<Quorvane>(
      NewPvExporter(
          SharedPart(DefaultReportSource(RecordKinds::kPv | RecordKinds::kVg),
                     Part::kPv)),
      NewVgExporter(
          SharedPart(DefaultReportSource(RecordKinds::kVg), Part::kVg)),
      NewLvExporter(
          SharedPart(DefaultReportSource(RecordKinds::kLv | RecordKinds::kVg),
                     Part::kLv)),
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
