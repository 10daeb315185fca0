/*
 * Joins the four LVM families into one collector and adds the exporter's own series.
 * CollectSelected either emits only its own series for an already served run, or lets the families
 * split one shared report, or has each family call its own source. Thread-local pointers, set for
 * the length of a scope or call, carry the report, run or records to code that takes no such
 * parameter. Masks and arrays index the families alike: 0 is PV, 1 VG, 2 LV and 3 PVSEG.
 * ReportGatherer puts records already at hand through the same families.
 */
#include "collector/quorvane.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "collector/build_info.h"
#include "collector/family.h"
#include "log/plain_log.h"

namespace quorvane::collector {
namespace {

// The report of the scrape that runs on this thread, while it is shared.
thread_local std::vector<lvm::LvmInfo>* shared_report = nullptr;

// Makes a report visible to the SharedPart sources called on this thread. Only the address is
// kept, so the report must outlive the scope. Scopes must not be nested, as the destructor sets
// null and does not bring back an outer report.
class SharedReportScope {
 public:
  explicit SharedReportScope(std::vector<lvm::LvmInfo>& report) {
    shared_report = &report;
  }
  ~SharedReportScope() { shared_report = nullptr; }
  SharedReportScope(const SharedReportScope&) = delete;
  SharedReportScope& operator=(const SharedReportScope&) = delete;
};

// The run whose report the scrape on this thread answers from, in the
// refresh mode.
thread_local const ServedRun* served_run = nullptr;

// The records a ReportGatherer gathers on this thread.
thread_local const std::vector<lvm::LvmInfo>* gathered_records = nullptr;

// Builds one family's report with the same number and order of elements as the shared one, so that
// each record stays beside its VG. Records that a single family reads are moved out, so a part can
// be taken only once from a report.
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
        // Moving the VGs means that this part has to be taken last: a family served after it would
        // find them moved away.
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
  // In the order of the family bits, since the loop below pairs kOwn[i] with bit i.
  static constexpr RecordKinds kOwn[kFamilyCount] = {
      RecordKinds::kPv, RecordKinds::kVg, RecordKinds::kLv,
      RecordKinds::kPvSeg};
  RecordKinds kinds = RecordKinds::kNone;
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    // For run = 0b0101 (PV and LV) the result is kPv, kLv and kVg; for run = 0 it stays kNone.
    if (run & (1u << i)) kinds = kinds | kOwn[i] | RecordKinds::kVg;
  }
  return kinds;
}

}  // namespace

// The returned source chooses at each call, not when it is made: it takes its part if a report is
// shared on the calling thread and otherwise calls its own source. One exporter can thus serve
// both kinds of scrape.
lvm::ReportSource SharedPart(lvm::ReportSource own, Part part) {
  return [own = std::move(own), part]() -> Result<std::vector<lvm::LvmInfo>> {
    if (shared_report != nullptr) {
      return Result<std::vector<lvm::LvmInfo>>(boost::system::in_place_value,
                                               TakePart(*shared_report, part));
    }
    return own();
  };
}

// Remembers the run set before, so these objects may nest if destroyed in reverse order. The run
// must outlive the object, because only its address is kept.
OwnSeriesOf::OwnSeriesOf(const ServedRun& run) : outer_(served_run) {
  served_run = &run;
}

OwnSeriesOf::~OwnSeriesOf() { served_run = outer_; }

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
      report_age_(exposition::NewDesc(
          "quorvane", "", "report_age_seconds",
          "Seconds since the lvm run whose report this answer shows ended: "
          "about a scrape's own time when every scrape runs lvm, up to the "
          "refresh interval plus one run's time when the exporter runs lvm on "
          "its own schedule.",
          {})),
      lvm_runs_(exposition::NewDesc(
          "quorvane", "", "lvm_runs_total",
          "lvm report runs since the exporter started, by result: success "
          "when the report was read and decoded, failure when lvm failed, "
          "timed out, was abandoned or gave a report that could not be used.",
          {"result"})),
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
  // A family runs only if it is both selected and collected: 0b0111 & 0b0101 leaves PV and LV. The
  // collection is read once above, so these bits and the series masks used below come from the
  // same state.
  const std::uint32_t run = selection.families & collection.collected;
  // The samples of the families are not emitted here, only the own series. The run's one duration
  // is given for each family in `run`.
  if (served_run != nullptr) {
    double seconds[kFamilyCount];
    std::fill(std::begin(seconds), std::end(seconds), served_run->seconds);
    EmitOwn(sink, run, seconds, served_run->ended);
    return;
  }
  // Has to come before any acquisition, or the age below could be counted from an earlier scrape's
  // run on this thread.
  detail::ResetFirstReportEnd();
  lvm::AcquisitionScope shared_buffers(ReadKinds(run));
  // With a shared report every family asked for it when the one acquisition
  // began, so each family's time counts from there.
  const auto scrape_start = Clock::now();
  std::optional<std::vector<lvm::LvmInfo>> report;
  // One family alone, such as run = 0b0100 with a bit count of 1, goes to its own source, which
  // can keep fewer record kinds than the shared one.
  if (shared_ && std::popcount(run) > 1 &&
      lvm::CurrentSettings().shared_report) {
    report = detail::AcquireReport(shared_, sink);
    if (!report) return;
  }
  // Declared after `report`, so it is destroyed first and shared_report never points to a
  // destroyed vector.
  std::optional<SharedReportScope> sharing;
  if (report) sharing.emplace(*report);
  double seconds[kFamilyCount] = {};
  // Gives true for a family that is not in `run`, so that only a failed collection ends the
  // scrape. With a shared report the times overlap: if the report is there after 0.5 s and PV and
  // VG then take 0.1 s each, PV records 0.6 and VG 0.7.
  auto timed = [&](std::size_t i, auto&& collect) {
    if (!(run & (1u << i))) return true;
    const auto start = report ? scrape_start : Clock::now();
    const bool ok = collect(collection.kept[i]);
    seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
    return ok;
  };
  using Kept = detail::SeriesMask;
  // This order is needed by TakePart, which moves the VGs out for PVSEG. A failure returns before
  // the remaining families and before EmitOwn, so such a scrape also lacks the own series.
  if (!timed(0, [&](const Kept& k) { return pvexporter.Collect(sink, k); }))
    return;
  if (!timed(1, [&](const Kept& k) { return vgexporter.Collect(sink, k); }))
    return;
  if (!timed(2, [&](const Kept& k) { return lvexporter.Collect(sink, k); }))
    return;
  if (!timed(3, [&](const Kept& k) { return pvsegexporter.Collect(sink, k); }))
    return;
  // If no report was acquired, as with run = 0, the current time stands in and the age comes out
  // near zero.
  EmitOwn(sink, run, seconds, detail::FirstReportEnd().value_or(Clock::now()));
}

void Quorvane::EmitOwn(exposition::MetricSink& sink, std::uint32_t run,
                       const double (&seconds)[kFamilyCount],
                       std::chrono::steady_clock::time_point ended) const {
  sink.Gauge(build_info_, 1, {kBuildVersion, kBuildRevision, kBuildCompiler});
  // Entries of `seconds` for families outside `run` are passed over, so a family that did not run
  // has no duration series rather than a zero.
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    if (run & (1u << i)) {
      sink.Gauge(collect_duration_, seconds[i], {kFamilyNames[i]});
    }
  }
  const double age =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ended)
          .count();
  // Keeps the gauge from going negative should `ended` lie after this reading of the clock.
  sink.Gauge(report_age_, std::max(age, 0.0), {});
  const lvm::ReportRuns runs = lvm::ReportRunsSoFar();
  const std::string_view success[] = {"success"};
  const std::string_view failure[] = {"failure"};
  sink.Sample(lvm_runs_, exposition::MetricType::kCounter,
              static_cast<double>(runs.success), success);
  sink.Sample(lvm_runs_, exposition::MetricType::kCounter,
              static_cast<double>(runs.failure), failure);
}

void Quorvane::CollectFamilies(exposition::MetricSink& sink,
                               const exposition::Selection& selection,
                               const std::vector<lvm::LvmInfo>& records) const {
  const Collection collection = CurrentCollection();
  const std::uint32_t run = selection.families & collection.collected;
  // The families take their parts out of what they are handed: a copy, so
  // that the records stay whole for the next selection.
  std::vector<lvm::LvmInfo> report = records;
  SharedReportScope sharing(report);
  using Kept = detail::SeriesMask;
  auto family = [&](std::size_t i, auto&& collect) {
    if (run & (1u << i)) collect(collection.kept[i]);
  };
  // Calls the inner collect methods, so the LV family's log line is not repeated for each
  // gathering; RefreshRun writes it once per run. The results can be dropped, since with
  // shared_report set a SharedPart source returns its part and no error.
  family(0, [&](const Kept& k) { pvexporter.PvCollect(sink, k); });
  family(1, [&](const Kept& k) { vgexporter.VgCollect(sink, k); });
  family(2, [&](const Kept& k) { lvexporter.LvCollect(sink, k); });
  family(3, [&](const Kept& k) { pvsegexporter.PvSegCollect(sink, k); });
}

void Quorvane::Describe(std::vector<const exposition::Desc*>& out) const {
  pvexporter.Describe(out);
  vgexporter.Describe(out);
  lvexporter.Describe(out);
  pvsegexporter.Describe(out);
  out.push_back(&build_info_);
  out.push_back(&collect_duration_);
  out.push_back(&report_age_);
  out.push_back(&lvm_runs_);
}

// Makes one run outside a scrape and writes the plain log lines that a scrape would. A failure is
// logged with the bare error text and returned with the same prefix wrapped around it; a good
// report is passed on unchanged.
Result<std::vector<lvm::LvmInfo>> RefreshRun(const lvm::ReportSource& source) {
  auto report = source();
  if (!report) {
    log::plain::Println("Error get JSON:", report.error().Text());
    return report.error().Wrap("Error get JSON");
  }
  // The line the LV family writes when a scrape collects it.
  if (CurrentCollection().collected & (1u << 2)) {
    log::plain::Println("run here Collect");
  }
  return report;
}

namespace {

// Hands the families of a ReportGatherer's Quorvane the records of the
// gathering on this thread.
class RecordsCollector final : public exposition::Collector {
 public:
  explicit RecordsCollector(std::shared_ptr<const Quorvane> quorvane)
      : quorvane_(std::move(quorvane)) {}
  // Unchecked: the families' descriptors were checked where the process
  // registers them.
  void Describe(std::vector<const exposition::Desc*>&) const override {}
  void Collect(exposition::MetricSink& sink) const override {
    CollectSelected(sink, {});
  }
  void CollectSelected(exposition::MetricSink& sink,
                       const exposition::Selection& selection) const override {
    // Null outside ReportGatherer::Gather; a collection then emits nothing.
    if (gathered_records != nullptr) {
      quorvane_->CollectFamilies(sink, selection, *gathered_records);
    }
  }

 private:
  std::shared_ptr<const Quorvane> quorvane_;
};

}  // namespace

ReportGatherer::ReportGatherer()
    : registry_(std::make_shared<exposition::Registry>()) {
  // Sources that are never called: CollectFamilies hands out the records.
  (void)registry_->Register(std::make_shared<RecordsCollector>(
      NewQuorvane(lvm::ReportSource([]() -> Result<std::vector<lvm::LvmInfo>> {
        // A family's source gets here only when shared_report is null, and CollectFamilies sets it
        // before it calls a family.
        return Failure("no lvm run in a report's gathering");
      }))));
}

// The records reach RecordsCollector through the thread-local pointer, so the registry has to call
// its collector on this thread. They are borrowed for the call only and left unchanged. The former
// pointer is put back afterwards, which keeps an enclosing call's records in place.
Result<exposition::Gathered> ReportGatherer::Gather(
    const std::vector<lvm::LvmInfo>& records,
    const exposition::Selection& selection) const {
  const auto* outer = gathered_records;
  gathered_records = &records;
  auto gathered = registry_->Gather(selection);
  gathered_records = outer;
  return gathered;
}

// Gives each family's names in the order of its mask bits: in out[0], entry i belongs to PV step i
// and the info series follows at kGauges. Empty sources are enough because Describe reads
// descriptors and never acquires a report.
FamilySeries SeriesOfFamilies() {
  FamilySeries out;
  std::vector<const exposition::Desc*> descs;
  auto names = [&](const auto& exporter, std::vector<std::string>& into) {
    descs.clear();
    exporter.Describe(descs);
    for (const auto* desc : descs) into.push_back(desc->fq_name);
  };
  // The temporary exporter lives to the end of this statement, and its names are copied before
  // that. The pointers left in descs are cleared, unread, by the next call.
  names(NewPvExporter({}), out[0]);
  names(NewVgExporter({}), out[1]);
  names(NewLvExporter({}), out[2]);
  names(NewPvSegExporter({}), out[3]);
  return out;
}

// Each family's own source keeps just the kinds that family reads, for scrapes without a shared
// report. The shared source keeps all kinds, as it must serve whichever families are selected.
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

// The families are made in statements of their own because argument evaluation has no fixed order:
// within one call, the final move of `source` could come before the copies.
std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source) {
  auto pv = NewPvExporter(SharedPart(source, Part::kPv));
  auto vg = NewVgExporter(SharedPart(source, Part::kVg));
  auto lv = NewLvExporter(SharedPart(source, Part::kLv));
  auto pvseg = NewPvSegExporter(SharedPart(source, Part::kPvSeg));
  return std::make_shared<Quorvane>(std::move(pv), std::move(vg), std::move(lv),
                                    std::move(pvseg), std::move(source));
}

}  // namespace quorvane::collector
