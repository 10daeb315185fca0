#pragma once
// Quorvane: the composite collector of the four LVM families, the one Metric
// the process registers. Each scrape runs the PV, VG, LV and PV segment
// families in that order, each acquiring the report itself (four lvm runs). A
// family whose acquisition fails has reported the failure into the sink, which
// fails the whole gathering, so the families after it are not run: one failed
// lvm run costs one run, not four. The four acquisitions of a scrape share
// their buffers (lvm::AcquisitionScope).
//
// With lvm's shared_report setting on, a scrape acquires one report with every
// record kind and the four families emit from it, in the same order and with
// the same plain-log lines as from four reports; a failed acquisition fails
// the scrape once.
//
// A scrape in which every family succeeded also gives the exporter's own
// series: quorvane_build_info{version, revision, compiler} = 1,
// quorvane_collect_duration_seconds{family} for pv, vg, lv and pvseg, the time
// from the family's request for its report to its last sample,
// quorvane_report_age_seconds (since the scrape's first lvm run ended) and
// quorvane_lvm_runs_total{result} (lvm::ReportRunsSoFar).
//
// In the refresh mode the service runs lvm on its own schedule (RefreshRun)
// and answers scrapes from the last report: the families' samples come from
// CollectFamilies, once per report and selection, and a collection on a
// thread where an OwnSeriesOf lives gives only the own series, for that
// report's run.
//
// A scrape runs only the families both its selection and the host's
// Collection (selection.h) ask for, each emitting only its kept series; a
// family not run costs no lvm run, no records built from the report of
// another, and gives no duration sample. build_info is always there. With the
// shared report, one lvm run serves a selection of more than one family; a
// single family runs its own.
//
// Immutable once made; any number of scrapes may collect at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "collector/lv_exporter.h"
#include "collector/pv_exporter.h"
#include "collector/pvseg_exporter.h"
#include "collector/registry.h"
#include "collector/selection.h"
#include "collector/vg_exporter.h"
#include "exposition/gathered.h"
#include "exposition/metric.h"
#include "exposition/registry.h"
#include "lvm/acquire.h"

namespace quorvane::collector {

// The run behind an answer in the refresh mode.
struct ServedRun {
  // Seconds from the run's start to its decoded records.
  double seconds = 0;
  std::chrono::steady_clock::time_point ended;
};

// While one lives, Quorvane collections on its thread emit only the
// exporter's own series, for `run`: each selected family's duration is the
// run's, the report's age counts from its end. Not movable; one thread.
class OwnSeriesOf {
 public:
  explicit OwnSeriesOf(const ServedRun& run);
  ~OwnSeriesOf();
  OwnSeriesOf(const OwnSeriesOf&) = delete;
  OwnSeriesOf& operator=(const OwnSeriesOf&) = delete;

 private:
  const ServedRun* outer_;
};

class Quorvane final : public Metric {
 public:
  // `shared`: the source of the one report of a scrape when the report is
  // shared; the families' own sources must then be made with SharedPart.
  Quorvane(PvExporter pv, VgExporter vg, LvExporter lv, PvSegExporter pvseg,
           lvm::ReportSource shared = {});

  void Collect(exposition::MetricSink& sink) const override;
  void CollectSelected(exposition::MetricSink& sink,
                       const exposition::Selection& selection) const override;
  // The families' samples from records acquired earlier, for `selection` and
  // the host's Collection: no lvm run, no log line, no own series. The
  // records are copied, never changed.
  void CollectFamilies(exposition::MetricSink& sink,
                       const exposition::Selection& selection,
                       const std::vector<lvm::LvmInfo>& records) const;
  // The PV, VG, LV and PV segment descriptors, then build_info,
  // collect_duration_seconds, report_age_seconds and lvm_runs_total.
  void Describe(std::vector<const exposition::Desc*>& out) const;

 private:
  // The own series for a scrape whose families in `run` took `seconds`, on
  // data from a run that ended at `ended`.
  void EmitOwn(exposition::MetricSink& sink, std::uint32_t run,
               const double (&seconds)[kFamilyCount],
               std::chrono::steady_clock::time_point ended) const;

  exposition::Desc build_info_;
  exposition::Desc collect_duration_;
  exposition::Desc report_age_;
  exposition::Desc lvm_runs_;
  const PvExporter pvexporter;
  const VgExporter vgexporter;
  const LvExporter lvexporter;
  const PvSegExporter pvsegexporter;
  const lvm::ReportSource shared_;
};

// One run of the refresh mode: one acquisition of every record kind from
// `source`, with the plain-log lines a scrape with the shared report writes
// ("Error get JSON: <error>" when it fails, else "run here Collect" when the
// host collects the LV family). A failure is the one that scrape's gathering
// fails with.
Result<std::vector<lvm::LvmInfo>> RefreshRun(const lvm::ReportSource& source);

// The families of records acquired earlier (Quorvane::CollectFamilies),
// gathered for one selection. Thread-safe.
class ReportGatherer {
 public:
  ReportGatherer();
  Result<exposition::Gathered> Gather(
      const std::vector<lvm::LvmInfo>& records,
      const exposition::Selection& selection) const;

 private:
  std::shared_ptr<exposition::Registry> registry_;
};

// The record kinds of one family.
enum class Part { kPv, kVg, kLv, kPvSeg };

// A family's source that, while its scrape shares one report, hands the family
// its records of that report (moved out of it, or copied where a later family
// still reads them), and otherwise calls `own`.
lvm::ReportSource SharedPart(lvm::ReportSource own, Part part);

// The exposed names of the four families' series (see FamilySeries).
FamilySeries SeriesOfFamilies();

// The four families over the real `lvm`, each decoding only the records it
// reads.
std::shared_ptr<Quorvane> NewQuorvane();
// The four families over one report source.
std::shared_ptr<Quorvane> NewQuorvane(lvm::ReportSource source);

}  // namespace quorvane::collector
