#pragma once
// Helpers for the collector tests: report sources over fixed reports, a sink
// that records what a collection emits in order, gathering through the real
// exposition registry, and golden files.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/registry.h"
#include "common/failure.h"
#include "exposition/metric.h"
#include "lvm/acquire.h"
#include "lvm/report.h"

namespace quorvane::collector::testing {

// Decodes report JSON with the service's own decoder; throws when it fails.
std::vector<lvm::LvmInfo> ReportOf(std::string_view json);

// A report file of the source tree (tests/fixtures/...), decoded.
std::vector<lvm::LvmInfo> FixtureReport(const std::string& relative);

std::string ReadSourceFile(const std::string& relative);

// A source that hands out copies of one report, or one failure, and counts
// its calls.
struct CountingSource {
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  lvm::ReportSource source;
};
CountingSource SourceOf(std::vector<lvm::LvmInfo> report);
CountingSource FailingSource(Failure failure);

// One emitted sample, as the collection gave it.
struct Emitted {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  std::vector<std::string> label_values;
  double value;
};

class RecordingSink final : public exposition::MetricSink {
 public:
  void Gauge(const exposition::Desc& desc, double value,
             std::span<const std::string_view> label_values) override;
  // Any type, recorded as a gauge is.
  void Sample(const exposition::Desc& desc, exposition::MetricType type,
              double value,
              std::span<const std::string_view> label_values) override {
    (void)type;
    Gauge(desc, value, label_values);
  }
  void ReportError(Failure failure) override {
    errors.push_back(failure.Text());
  }

  // The samples named `name`; fails the test unless there is exactly one.
  const Emitted& Only(std::string_view name) const;
  std::vector<std::string> Names() const;

  std::vector<Emitted> samples;
  std::vector<std::string> errors;
};

// Gathers `metric` the way a scrape does (a collector Registry holding it,
// registered in a fresh exposition registry) and encodes the text format, or
// returns "ERROR: <text>" when the gathering fails. The text is masked as
// MaskBuildAndTiming does.
std::string GatherText(std::shared_ptr<const Metric> metric);

// The exposition with what changes from build to build and scrape to scrape
// replaced: the revision and compiler labels ("REVISION", "COMPILER") and the
// collection durations and the report's age ("DURATION"), the lvm run
// counts ("RUNS").
std::string MaskBuildAndTiming(const std::string& text);

// Compares `got` with a golden file of the source tree: "" when they agree,
// else a line diff. With QUORVANE_UPDATE_GOLDEN=1 a golden that differs is
// rewritten, and the diff still returned, so that the test fails until the
// new golden is reviewed and committed.
std::string CompareGolden(const std::string& relative, const std::string& got);

}  // namespace quorvane::collector::testing
