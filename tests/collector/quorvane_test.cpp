// Quorvane as a scrape runs it: the families in order, one acquisition each,
// a failed acquisition ending the scrape, and whole expositions of real lvm
// reports against golden files.

#include "collector/quorvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "collector/registry.h"
#include "exposition/registry.h"
#include "log/plain_log.h"
#include "test_util.h"

namespace quorvane::collector {
namespace {

using testing::CompareGolden;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using testing::FixtureReport;
using testing::GatherText;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingSink;
using testing::ReportOf;
using ::testing::StartsWith;

constexpr char kOneOfEach[] = R"({"report": [{
    "vg": [{"vg_uuid": "V", "vg_extent_size": "4.00m"}],
    "pv": [{"pv_uuid": "P"}],
    "lv": [{"lv_uuid": "L"}],
    "pvseg": [{"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "0", "pvseg_size": "1"}]}]})";

// A source that writes "acquisition N" to the plain log and fails the
// `fail_at`-th call (0: none).
struct LoggingSource {
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  lvm::ReportSource source;
};

LoggingSource Logging(std::vector<lvm::LvmInfo> report, int fail_at = 0) {
  LoggingSource s;
  s.source = [calls = s.calls, report = std::move(report),
              fail_at]() -> Result<std::vector<lvm::LvmInfo>> {
    int n = ++*calls;
    log::plain::Print("acquisition " + std::to_string(n));
    if (n == fail_at) return Failure("lvm fullreport: exit status 5");
    return report;
  };
  return s;
}

std::string Prefix(const std::string& name) {
  return name.substr(0, name.find('_'));
}

TEST(Quorvane, RunsTheFamiliesInOrderEachWithItsOwnAcquisition) {
  auto source = Logging(ReportOf(kOneOfEach));
  auto q = NewQuorvane(source.source);
  RecordingSink sink;
  log::plain::ScopedCapture capture;
  q->Collect(sink);

  EXPECT_EQ(*source.calls, 4);
  EXPECT_THAT(capture.Lines(),
              ElementsAre("acquisition 1", "acquisition 2", "run here Collect",
                          "acquisition 3", "acquisition 4"));
  std::vector<std::string> families;
  for (const auto& s : sink.samples) {
    if (families.empty() || families.back() != Prefix(s.name))
      families.push_back(Prefix(s.name));
  }
  EXPECT_THAT(families, ElementsAre("pv", "vg", "lv", "pvseg"));
  EXPECT_EQ(sink.samples.size(), 21u + 22 + 53 + 2);
  EXPECT_THAT(sink.errors, IsEmpty());
}

class FailedAcquisition : public ::testing::TestWithParam<int> {};

TEST_P(FailedAcquisition, EndsTheScrapeWithOneLineAndAGatheringError) {
  const int fail_at = GetParam();
  auto source = Logging(ReportOf(kOneOfEach), fail_at);
  auto q = NewQuorvane(source.source);

  log::plain::ScopedCapture capture;
  std::string text = GatherText(q);
  auto lines = capture.Lines();

  // No family runs after the failed one.
  EXPECT_EQ(*source.calls, fail_at);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Error get JSON: lvm fullreport: exit status 5"),
            1);
  EXPECT_EQ(lines.back(), "Error get JSON: lvm fullreport: exit status 5");
  if (fail_at >= 3) {
    EXPECT_THAT(lines, Contains("run here Collect"));
  } else {
    EXPECT_THAT(lines, Not(Contains("run here Collect")));
  }
  // The samples of the families before are not served either.
  EXPECT_EQ(text, "ERROR: Error get JSON: lvm fullreport: exit status 5");
}

std::string FamilyName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"", "Pv", "Vg", "Lv", "PvSeg"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(AtEachFamily, FailedAcquisition,
                         ::testing::Values(1, 2, 3, 4), FamilyName);

TEST(Quorvane, TheNextScrapeAfterAFailureIsWhole) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto report = ReportOf(kOneOfEach);
  auto q = NewQuorvane([calls, report]() -> Result<std::vector<lvm::LvmInfo>> {
    if (++*calls == 2) return Failure("lvm fullreport: exit status 5");
    return report;
  });
  log::plain::ScopedCapture capture;
  EXPECT_THAT(GatherText(q), StartsWith("ERROR: "));
  auto text = GatherText(q);
  EXPECT_THAT(text, Not(StartsWith("ERROR")));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "pvseg_pvseg_size_bytes{lv_uuid=\"L\",pv_uuid=\"P\","
                        "pvseg_start=\"0\"} 4.194304e+06\n"));
  EXPECT_EQ(*calls, 6);
}

TEST(Quorvane, EmptyReportExposesNothing) {
  auto q = NewQuorvane(testing::SourceOf(ReportOf(R"({"report": []})")).source);
  log::plain::ScopedCapture capture;
  EXPECT_EQ(GatherText(q), "");
  EXPECT_THAT(capture.Lines(), ElementsAre("run here Collect"));
}

TEST(Quorvane, DescribesEveryFamilyInOrder) {
  auto q = NewQuorvane(testing::SourceOf({}).source);
  std::vector<const exposition::Desc*> descs;
  q->Describe(descs);
  ASSERT_EQ(descs.size(), 21u + 22 + 53 + 2);
  EXPECT_EQ(descs[0]->fq_name, "pv_pv_dev_size_bytes");
  EXPECT_EQ(descs[19]->fq_name, "pv_pv_size_bytes");
  EXPECT_EQ(descs[20]->fq_name, "pv_pv_used");
  EXPECT_EQ(descs[21]->fq_name, "vg_vg_lv_count");
  EXPECT_EQ(descs[43]->fq_name, "lv_lv_cache_dirty_blocks");
  EXPECT_EQ(descs[95]->fq_name, "lv_lv_writecache_writeback_blocks");
  EXPECT_EQ(descs[96]->fq_name, "pvseg_pvseg_start");
  EXPECT_EQ(descs[97]->fq_name, "pvseg_pvseg_size_bytes");
}

TEST(Quorvane, ConcurrentScrapesEachGetTheWholeExposition) {
  auto q = NewQuorvane(
      testing::SourceOf(FixtureReport("tests/fixtures/lvm-collector/lab.json"))
          .source);
  log::plain::ScopedCapture capture;
  const std::string want = GatherText(q);
  ASSERT_THAT(want, Not(StartsWith("ERROR")));
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = GatherText(q); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Reports taken from real lvm2 on loop devices (see tests/e2e/lvm_lab.py) and
// their expositions.
class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, ExpositionMatches) {
  const std::string base = "tests/fixtures/lvm-collector/" + GetParam();
  auto q = NewQuorvane(testing::SourceOf(FixtureReport(base + ".json")).source);
  log::plain::ScopedCapture capture;
  std::string text = GatherText(q);
  ASSERT_THAT(text, Not(StartsWith("ERROR"))) << text;
  const std::string diff = CompareGolden(base + ".prom", text);
  EXPECT_TRUE(diff.empty()) << diff;
  // Real reports read without a single conversion failure.
  EXPECT_THAT(capture.Lines(), ElementsAre("run here Collect"));
}

INSTANTIATE_TEST_SUITE_P(RealReports, Golden,
                         ::testing::Values("lab", "numeric"));

// The collector Registry around Quorvane.

TEST(Registry, EmptyCollectsNothingAndDescribesNothing) {
  auto registry = std::make_shared<Registry>();
  std::vector<const exposition::Desc*> descs;
  registry->Describe(descs);
  EXPECT_THAT(descs, IsEmpty());
  RecordingSink sink;
  registry->Collect(sink);
  EXPECT_THAT(sink.samples, IsEmpty());
  exposition::Registry reg;
  EXPECT_TRUE(reg.Register(registry));
  auto gathered = reg.Gather();
  ASSERT_TRUE(gathered);
  EXPECT_EQ(gathered->sample_count(), 0u);
}

TEST(Registry, SnapshotsDoNotSeeLaterRegistrations) {
  Registry registry;
  auto q = NewQuorvane(testing::SourceOf({}).source);
  registry.Register(q);
  auto snapshot = registry.GetMetrics();
  registry.Register(q);
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(registry.GetMetrics().size(), 2u);
}

TEST(Registry, ProcessRegistryIsOne) {
  EXPECT_EQ(ProcessRegistry(), ProcessRegistry());
}

}  // namespace
}  // namespace quorvane::collector
