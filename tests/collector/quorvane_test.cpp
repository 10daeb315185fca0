// Quorvane as a scrape runs it: the families in order, one acquisition each,
// a failed acquisition ending the scrape, and whole expositions of real lvm
// reports against golden files.

#include "collector/quorvane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../lvm/test_util.h"
#include "collector/build_info.h"
#include "collector/registry.h"
#include "exposition/registry.h"
#include "log/plain_log.h"
#include "test_util.h"

namespace quorvane::collector {
namespace {

using testing::CompareGolden;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Emitted;
using ::testing::EndsWith;
using testing::FixtureReport;
using testing::GatherText;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingSink;
using testing::ReportOf;
using ::testing::StartsWith;

// One record for each of the four families, so each has something to emit and a missing family
// shows up in the samples.
constexpr char kOneOfEach[] = R"({"report": [{
    "vg": [{"vg_uuid": "V", "vg_extent_size": "4.00m"}],
    "pv": [{"pv_uuid": "P"}],
    "lv": [{"lv_uuid": "L"}],
    "pvseg": [{"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "0", "pvseg_size": "1"}]}]})";

// A source that writes "acquisition N" to the plain log and fails the
// `fail_at`-th call (0: none).
struct LoggingSource {
  // Shared with the lambda in `source`, so the count stays readable after the source has been
  // copied into a Quorvane.
  std::shared_ptr<std::atomic<int>> calls =
      std::make_shared<std::atomic<int>>(0);
  lvm::ReportSource source;
};

// A source that fails the `fail_at`-th call (0: none), writing nothing.
lvm::ReportSource Quiet(std::vector<lvm::LvmInfo> report, int fail_at) {
  // Copies of the returned function share this counter, so the calls are numbered across them and
  // `fail_at` means the same call whichever copy runs.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, report = std::move(report),
          fail_at]() -> Result<std::vector<lvm::LvmInfo>> {
    // The increment comes first, so the first call is number 1 and a `fail_at` of 0 matches none.
    // The test is for equality: the calls after the failed one succeed again.
    if (++*calls == fail_at) return Failure("lvm fullreport: exit status 5");
    return report;
  };
}

LoggingSource Logging(std::vector<lvm::LvmInfo> report, int fail_at = 0) {
  LoggingSource s;
  s.source = [calls = s.calls, report = std::move(report),
              fail_at]() -> Result<std::vector<lvm::LvmInfo>> {
    int n = ++*calls;
    // Printed before the failure check, so a failing acquisition still leaves its number in the
    // log ahead of the error line.
    log::plain::Print("acquisition " + std::to_string(n));
    if (n == fail_at) return Failure("lvm fullreport: exit status 5");
    return report;
  };
  return s;
}

// The plain-log lines other than the LV family's entry line, whose texts the
// PlainLog table asserts.
std::vector<std::string> Problems(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Compares the whole line, so a line that merely contains this text is kept.
    if (line != "run here Collect") out.push_back(line);
  }
  return out;
}

// Cuts at the first underscore: "pv_pv_info" gives "pv" and "pvseg_pvseg_start" gives "pvseg", so
// the two families stay apart. A name without an underscore comes back whole.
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
  EXPECT_THAT(Problems(capture.Lines()),
              ElementsAre("acquisition 1", "acquisition 2", "acquisition 3",
                          "acquisition 4"));
  std::vector<std::string> families;
  for (const auto& s : sink.samples) {
    // Merges neighbours with the same prefix and nothing else. A family whose samples came in two
    // separate runs would be listed twice and fail the comparison below, so this checks order as
    // well as presence.
    if (families.empty() || families.back() != Prefix(s.name))
      families.push_back(Prefix(s.name));
  }
  EXPECT_THAT(families, ElementsAre("pv", "vg", "lv", "pvseg", "quorvane"));
  // Each record's gauges and info series, then build_info, four durations,
  // the report's age and the two run counts.
  EXPECT_EQ(sink.samples.size(), PvExporter::kGauges + VgExporter::kGauges +
                                     LvExporter::kGauges +
                                     PvSegExporter::kGauges + 3 + 5 + 3);
  EXPECT_THAT(sink.errors, IsEmpty());
}

// The parameter is the number of the acquisition that fails. The families run as pv, vg, lv,
// pvseg, so 3 means the LV family's.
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
  // Counted over the whole log, because the family, Quorvane and the registry all handle the same
  // failure and it must be written once. The check below adds that nothing is logged after it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Error get JSON: lvm fullreport: exit status 5"),
            1);
  EXPECT_EQ(lines.back(), "Error get JSON: lvm fullreport: exit status 5");
  // The samples of the families before are not served either.
  EXPECT_EQ(text, "ERROR: Error get JSON: lvm fullreport: exit status 5");
}

// Turns the parameter into the test's name suffix. Acquisitions count from 1, so index 0 is a
// placeholder and 4 gives "PvSeg".
std::string FamilyName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"", "Pv", "Vg", "Lv", "PvSeg"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(AtEachFamily, FailedAcquisition,
                         ::testing::Values(1, 2, 3, 4), FamilyName);

// Turns the shared report on for one test.
class SharedReport {
 public:
  // The setting is not handed to NewQuorvane, so it has to be in force around the scrape. The size
  // limit keeps its default. The destructor puts back the defaults, not the values found before,
  // so two of these must not be nested.
  SharedReport() {
    lvm::Configure({lvm::AcquisitionSettings{}.max_report_size, true});
  }
  ~SharedReport() { lvm::Configure({}); }
};

TEST(Quorvane, ASharedReportIsOneAcquisitionWithTheSameAnswer) {
  for (const char* fixture : {"tests/fixtures/lvm-collector/lab.json",
                              "tests/fixtures/lvm-collector/numeric.json"}) {
    SCOPED_TRACE(fixture);
    // Two sources with the same report, so that each way of scraping has its own call count.
    auto four = testing::SourceOf(FixtureReport(fixture));
    auto one = testing::SourceOf(FixtureReport(fixture));
    log::plain::ScopedCapture four_log;
    const std::string want = GatherText(NewQuorvane(four.source));
    // Copied before the second capture opens, so the lines of the two scrapes stay separate.
    const auto want_lines = four_log.Lines();
    std::string got;
    std::vector<std::string> got_lines;
    {
      // The block limits the shared setting to this scrape. Without it the next fixture's first
      // scrape would run shared too and count one call instead of four.
      SharedReport shared;
      log::plain::ScopedCapture one_log;
      got = GatherText(NewQuorvane(one.source));
      got_lines = one_log.Lines();
    }
    EXPECT_EQ(*four.calls, 4);
    EXPECT_EQ(*one.calls, 1);
    // The masked texts match, and so do the log lines below: sharing changes the number of
    // acquisitions and nothing a reader of the output can see.
    EXPECT_EQ(got, want);
    EXPECT_EQ(got_lines, want_lines);
  }
}

// With one acquisition for the whole scrape, the failure comes before any family has run. The LV
// entry line is therefore missing from the log, which is compared here without the Problems
// filter.
TEST(Quorvane, AFailedSharedReportFailsTheScrapeOnce) {
  SharedReport shared;
  auto source = Logging(ReportOf(kOneOfEach), 1);
  log::plain::ScopedCapture capture;
  const std::string text = GatherText(NewQuorvane(source.source));
  EXPECT_EQ(*source.calls, 1);
  EXPECT_THAT(capture.Lines(),
              ElementsAre("acquisition 1",
                          "Error get JSON: lvm fullreport: exit status 5"));
  EXPECT_EQ(text, "ERROR: Error get JSON: lvm fullreport: exit status 5");
}

TEST(Quorvane, TheNextScrapeAfterAFailureIsWhole) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto report = ReportOf(kOneOfEach);
  auto q = NewQuorvane([calls, report]() -> Result<std::vector<lvm::LvmInfo>> {
    // Call 2 is the VG family's in the first scrape, which ends there. The second scrape then
    // makes calls 3 to 6, hence the total of six below and no memory of the earlier failure.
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

TEST(Quorvane, EmptyReportExposesOnlyTheExportersOwnSeries) {
  auto q = NewQuorvane(testing::SourceOf(ReportOf(R"({"report": []})")).source);
  log::plain::ScopedCapture capture;
  // GatherText puts fixed words in place of the values that differ between builds and runs, which
  // makes a literal comparison possible. The durations are sorted by label here, lv before pv, not
  // in the order the families ran.
  EXPECT_EQ(GatherText(q),
            "# HELP quorvane_build_info Version, revision and compiler of the "
            "running exporter; value 1.\n"
            "# TYPE quorvane_build_info gauge\n"
            "quorvane_build_info{compiler=\"COMPILER\",revision=\"REVISION\","
            "version=\"" +
                std::string(kBuildVersion) +
                "\"} 1\n"
                "# HELP quorvane_collect_duration_seconds Seconds a family "
                "took in this scrape, from its request for the LVM report to "
                "its last sample.\n"
                "# TYPE quorvane_collect_duration_seconds gauge\n"
                "quorvane_collect_duration_seconds{family=\"lv\"} DURATION\n"
                "quorvane_collect_duration_seconds{family=\"pv\"} DURATION\n"
                "quorvane_collect_duration_seconds{family=\"pvseg\"} "
                "DURATION\n"
                "quorvane_collect_duration_seconds{family=\"vg\"} DURATION\n"
                "# HELP quorvane_lvm_runs_total lvm report runs since the "
                "exporter started, by result: success when the report was "
                "read and decoded, failure when lvm failed, timed out, was "
                "abandoned or gave a report that could not be used.\n"
                "# TYPE quorvane_lvm_runs_total counter\n"
                "quorvane_lvm_runs_total{result=\"failure\"} RUNS\n"
                "quorvane_lvm_runs_total{result=\"success\"} RUNS\n"
                "# HELP quorvane_report_age_seconds Seconds since the lvm run "
                "whose report this answer shows ended: about a scrape's own "
                "time when every scrape runs lvm, up to the refresh interval "
                "plus one run's time when the exporter runs lvm on its own "
                "schedule.\n"
                "# TYPE quorvane_report_age_seconds gauge\n"
                "quorvane_report_age_seconds DURATION\n");
  EXPECT_THAT(Problems(capture.Lines()), IsEmpty());
  // What the mask hides: this build's own compiler.
  RecordingSink sink;
  // Collects straight into a sink, which bypasses the masking, so the real compiler text is there
  // to compare.
  q->Collect(sink);
  const Emitted& info = sink.Only("quorvane_build_info");
  const auto compiler =
      std::find(info.label_names.begin(), info.label_names.end(), "compiler");
  ASSERT_NE(compiler, info.label_names.end());
  // Names and values are parallel lists, so the position found in one indexes the other. The
  // assertion above keeps a missing label from turning into an index past the end.
  EXPECT_EQ(info.label_values[compiler - info.label_names.begin()],
            kBuildCompiler);
}

TEST(Quorvane, OwnSeriesTimeEachFamilyOfAWholeScrape) {
  // The LV family's report comes after a pause: its duration covers the wait
  // for its report.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto report = ReportOf(kOneOfEach);
  auto q = NewQuorvane([calls, report]() -> Result<std::vector<lvm::LvmInfo>> {
    // The third call belongs to the LV family. A sleep lasts at least as long as asked, so 0.05
    // seconds is a firm lower bound; the other families get no upper bound, since a busy machine
    // may slow them.
    if (++*calls == 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return report;
  });
  RecordingSink sink;
  log::plain::ScopedCapture capture;
  q->Collect(sink);
  std::map<std::string, double> seconds;
  for (const auto& s : sink.samples) {
    if (s.name != "quorvane_collect_duration_seconds") continue;
    ASSERT_THAT(s.label_names, ElementsAre("family"));
    seconds[s.label_values[0]] = s.value;
  }
  // Keyed by family, so four entries mean four different label values and not just four samples.
  ASSERT_EQ(seconds.size(), 4u);
  EXPECT_GE(seconds["lv"], 0.05);
  for (const char* family : {"pv", "vg", "pvseg"})
    EXPECT_GE(seconds[family], 0) << family;
  const auto& build = sink.Only("quorvane_build_info");
  EXPECT_EQ(build.value, 1);
  EXPECT_THAT(build.label_names,
              ElementsAre("version", "revision", "compiler"));
  EXPECT_EQ(build.label_values[0], QUORVANE_TEST_VERSION);
  EXPECT_FALSE(build.label_values[1].empty());
  EXPECT_THAT(build.label_values[2], StartsWith("g++ "));
}

TEST(Quorvane, AnsweredFromARefreshedReportGivesOnlyTheOwnSeries) {
  auto source = testing::SourceOf(ReportOf(kOneOfEach));
  auto q = NewQuorvane(source.source);
  // Describes a run that has already ended: how long it took and when it finished. The served
  // series take their durations and their age from it, not from a new acquisition.
  ServedRun run;
  run.seconds = 1.5;
  run.ended = std::chrono::steady_clock::now() - std::chrono::seconds(20);
  RecordingSink sink;
  {
    // Applies while it is in scope, without being passed to the collection, so CollectSelected has
    // to be called inside this block.
    OwnSeriesOf served(run);
    exposition::Selection selection;
    // The bits follow the order in which the families run, lowest first: bit 0 is pv and bit 2 is
    // lv. The answer has two durations, for those two families, and leaves vg and pvseg out.
    selection.families = 0b0101;  // pv and lv
    q->CollectSelected(sink, selection);
  }
  EXPECT_EQ(*source.calls, 0);
  EXPECT_THAT(
      sink.Names(),
      ElementsAre("quorvane_build_info", "quorvane_collect_duration_seconds",
                  "quorvane_collect_duration_seconds",
                  "quorvane_report_age_seconds", "quorvane_lvm_runs_total",
                  "quorvane_lvm_runs_total"));
  EXPECT_EQ(sink.samples[1].label_values, std::vector<std::string>{"pv"});
  EXPECT_EQ(sink.samples[1].value, 1.5);
  EXPECT_EQ(sink.samples[2].label_values, std::vector<std::string>{"lv"});
  // The run ended 20 seconds before the test built it, so the age cannot be lower. The upper bound
  // is loose to allow for a slow machine, yet still rules out an age counted from some other
  // origin.
  EXPECT_GE(sink.samples[3].value, 20);
  EXPECT_LT(sink.samples[3].value, 600);
  // Once the scope is gone the next collection is a whole scrape again.
  RecordingSink whole;
  q->Collect(whole);
  EXPECT_EQ(*source.calls, 4);
}

// A successful refresh logs the LV entry line although no family is collected, and a failed one
// logs the error alone. The returned error already carries the "Error get JSON: " prefix, so it
// equals the logged line.
TEST(Quorvane, ARefreshRunLogsAsASharedScrapeDoes) {
  log::plain::ScopedCapture capture;
  auto good = RefreshRun(testing::SourceOf(ReportOf(kOneOfEach)).source);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 1u);
  auto bad = RefreshRun(
      testing::FailingSource(Failure("lvm fullreport: exit status 5")).source);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "Error get JSON: lvm fullreport: exit status 5");
  EXPECT_THAT(capture.Lines(),
              ElementsAre("run here Collect",
                          "Error get JSON: lvm fullreport: exit status 5"));
}

TEST(Quorvane, DescribesEveryFamilyInOrder) {
  auto q = NewQuorvane(testing::SourceOf({}).source);
  std::vector<const exposition::Desc*> descs;
  q->Describe(descs);
  // Each family's gauges and its info series.
  const std::size_t pv = PvExporter::kGauges + 1, vg = VgExporter::kGauges + 1,
                    lv = LvExporter::kGauges + 1,
                    pvseg = PvSegExporter::kGauges;
  // The segment family has no info series, so it adds no 1 above. The last 4 are Quorvane's own
  // descriptions: the four durations share one, and so do the two run counts.
  ASSERT_EQ(descs.size(), pv + vg + lv + pvseg + 4);
  EXPECT_EQ(descs[0]->fq_name, "pv_pv_dev_size_bytes");
  // A block's size minus one is its last index, so these checks pin the first and last entry of
  // the pv, vg and lv blocks by adding up the sizes before them.
  EXPECT_EQ(descs[pv - 1]->fq_name, "pv_pv_info");
  EXPECT_EQ(descs[pv]->fq_name, "vg_vg_lv_count");
  EXPECT_EQ(descs[pv + vg - 1]->fq_name, "vg_vg_info");
  EXPECT_EQ(descs[pv + vg]->fq_name, "lv_lv_cache_dirty_blocks");
  EXPECT_EQ(descs[pv + vg + lv - 1]->fq_name, "lv_lv_info");
  EXPECT_EQ(descs[pv + vg + lv]->fq_name, "pvseg_pvseg_size_bytes");
  EXPECT_EQ(descs[pv + vg + lv + pvseg]->fq_name, "quorvane_build_info");
  EXPECT_EQ(descs[pv + vg + lv + pvseg + 1]->fq_name,
            "quorvane_collect_duration_seconds");
  EXPECT_EQ(descs[pv + vg + lv + pvseg + 2]->fq_name,
            "quorvane_report_age_seconds");
  EXPECT_EQ(descs[pv + vg + lv + pvseg + 3]->fq_name,
            "quorvane_lvm_runs_total");
}

TEST(Quorvane, ConcurrentScrapesEachGetTheWholeExposition) {
  auto q = NewQuorvane(
      testing::SourceOf(FixtureReport("tests/fixtures/lvm-collector/lab.json"))
          .source);
  log::plain::ScopedCapture capture;
  // Taken before any thread starts, as the answer of a scrape that had the collector to itself.
  // Durations and run counts are masked, so the later texts can be equal to it.
  const std::string want = GatherText(q);
  ASSERT_THAT(want, Not(StartsWith("ERROR")));
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector is not resized while they run, so the
  // captured references stay valid. The comparison waits until every thread is joined.
  for (auto& g : got) threads.emplace_back([&] { g = GatherText(q); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// What a scrape writes to the plain log, line by line (a reason after a
// prefix is not compared). The conversion lines have their own table with the
// families.
struct PlainLogCase {
  // Becomes the test's name suffix, so it must be unique within the table and made of letters and
  // digits.
  std::string name;
  std::function<void()> run;
  std::vector<std::string> lines;
};

class PlainLog : public ::testing::TestWithParam<PlainLogCase> {};

TEST_P(PlainLog, Texts) {
  const auto& c = GetParam();
  log::plain::ScopedCapture capture;
  c.run();
  const auto lines = capture.Lines();
  // Stops on a differing count before the loop indexes both lists. An empty list of expected lines
  // thus means the run must log nothing.
  ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_THAT(lines[i], StartsWith(c.lines[i]));
}

// Uses the quiet source, so the log holds just what the exporters write. The text is dropped; 0
// gives a scrape without a failure.
void Scrape(int fail_at) {
  GatherText(NewQuorvane(Quiet(ReportOf(kOneOfEach), fail_at)));
}

// Runs the LV family alone, by one of two ways in: Collect writes the line "run here Collect"
// first, LvCollect goes without it.
void CollectLv(std::string_view json, bool entry) {
  auto lv = NewLvExporter(testing::SourceOf(ReportOf(json)).source);
  RecordingSink sink;
  entry ? lv.Collect(sink) : lv.LvCollect(sink);
}

const std::string kGetJson = "Error get JSON: lvm fullreport: exit status 5";

// The entry line shows how far a scrape got. Failures in pv or vg come before the LV family and
// leave it out. A failure in lv has it ahead of the error, because the line is written before the
// acquisition; a failure in pvseg has it from the LV family that ran before.
INSTANTIATE_TEST_SUITE_P(
    Scrapes, PlainLog,
    ::testing::Values(
        PlainLogCase{"WholeScrape", [] { Scrape(0); }, {"run here Collect"}},
        PlainLogCase{"FailedPv", [] { Scrape(1); }, {kGetJson}},
        PlainLogCase{"FailedVg", [] { Scrape(2); }, {kGetJson}},
        PlainLogCase{
            "FailedLv", [] { Scrape(3); }, {"run here Collect", kGetJson}},
        PlainLogCase{
            "FailedPvSeg", [] { Scrape(4); }, {"run here Collect", kGetJson}},
        PlainLogCase{"LvEntryBeforeItsConversions",
                     [] {
                       CollectLv(R"({"report": [{"lv": [{"lv_uuid": "L",
                                     "lv_size": "bad"}]}]})",
                                 true);
                     },
                     {"run here Collect", "Error parsing size 'bad': "}},
        PlainLogCase{"LvEntryForAnEmptyReport",
                     [] { CollectLv(R"({"report": []})", true); },
                     {"run here Collect"}},
        PlainLogCase{"LvCollectionWithoutEntry",
                     [] { CollectLv(kOneOfEach, false); },
                     {}}),
    [](const auto& info) { return info.param.name; });

// Reports taken from real lvm2 on loop devices (see tests/e2e/lvm_lab.py) and
// their expositions.
class Golden : public ::testing::TestWithParam<std::string> {};

// The parameter is the fixture's base name: "lab" reads lab.json and compares the masked
// exposition with lab.prom.
TEST_P(Golden, ExpositionMatches) {
  const std::string base = "tests/fixtures/lvm-collector/" + GetParam();
  auto q = NewQuorvane(testing::SourceOf(FixtureReport(base + ".json")).source);
  log::plain::ScopedCapture capture;
  std::string text = GatherText(q);
  // An error text would differ from the golden file in every line, so it ends the test here and is
  // printed itself.
  ASSERT_THAT(text, Not(StartsWith("ERROR"))) << text;
  const std::string diff = CompareGolden(base + ".prom", text);
  EXPECT_TRUE(diff.empty()) << diff;
  // Real reports read without a single conversion failure.
  EXPECT_THAT(Problems(capture.Lines()), IsEmpty());
}

// A name added here needs both its .json and its .prom file in the fixture directory.
INSTANTIATE_TEST_SUITE_P(RealReports, Golden,
                         ::testing::Values("lab", "numeric"));

// Quorvane over the real acquisition: a fake `lvm` first on PATH prints the
// report of $QV_FIXTURE and counts its runs.
class OverFakeLvm : public ::testing::Test {
 protected:
  // The fake's directory goes in front of the existing PATH, so `lvm` resolves to it while the
  // script can still find `cat`. PATH has to be set in the environment, since the result of getenv
  // is appended to a string unchecked.
  OverFakeLvm()
      : bin_(dir_.path() / "bin"),
        tmp_(dir_.path() / "tmp"),
        path_env_("PATH", bin_.string() + ":" + std::getenv("PATH")),
        tmpdir_env_("TMPDIR", tmp_.string()),
        dir_env_("QV_DIR", dir_.str()) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(tmp_);
    // Appends one line per run, so the file's line count is the number of runs. The report's path
    // is read from QV_FIXTURE at run time, so a test must set that before it scrapes.
    lvm::testing::WriteExecutable(bin_ / "lvm", R"SH(#!/bin/sh
echo run >> "$QV_DIR/runs"
cat "$QV_FIXTURE"
)SH");
  }

  // The file appears with the first run, so its absence means 0. After that each run has added one
  // newline, and these are counted.
  int Runs() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "runs", ec)) return 0;
    const std::string runs = lvm::testing::ReadFile(dir_.path() / "runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }

  // Order matters: the paths and the environment values are built from dir_, so it is declared
  // first. Destruction goes the other way, and the environment objects are gone before the
  // directory they point into.
  lvm::testing::ScratchDir dir_;
  std::filesystem::path bin_, tmp_;
  lvm::testing::ScopedEnv path_env_, tmpdir_env_, dir_env_;
};

// Each family keeps only the records it reads, the segments with the VGs that
// give their extent size; the exposition is the same as with the whole
// report.
TEST_F(OverFakeLvm, EachFamilyGetsItsRecords) {
  const std::string fixture = "tests/fixtures/lvm-collector/lab.json";
  // Stays in scope for both scrapes, as each run of the fake reads the variable anew. The path is
  // made absolute from the source directory, so it does not depend on where the process runs.
  lvm::testing::ScopedEnv report(
      "QV_FIXTURE", std::string(QUORVANE_SOURCE_DIR) + "/" + fixture);
  log::plain::ScopedCapture capture;
  const std::string want =
      GatherText(NewQuorvane(testing::SourceOf(FixtureReport(fixture)).source));
  ASSERT_THAT(want, Not(StartsWith("ERROR")));

  // Without a source argument the collector runs `lvm` itself, here the fake one.
  auto q = NewQuorvane();
  for (int scrape = 1; scrape <= 2; ++scrape) {
    SCOPED_TRACE(scrape);
    const std::string text = GatherText(q);
    EXPECT_EQ(text, want);
    // Four runs after the first scrape and eight after the second: each family asks for its own
    // report, and nothing is kept from one scrape to the next.
    EXPECT_EQ(Runs(), 4 * scrape);
  }
  // Guards against two equal but incomplete texts. The newline ties the prefix to the start of a
  // line, because "lv_" also occurs inside names such as vg_vg_lv_count.
  for (const char* family : {"\npv_", "\nvg_", "\nlv_", "\npvseg_"}) {
    EXPECT_THAT(want, ::testing::HasSubstr(family));
  }
  // A free area at the start of a PV: 60 MiB, or 60 * 1048576 = 62914560 bytes. It can be right
  // only if the segments came with the VG that gives their extent size.
  EXPECT_THAT(want, ::testing::HasSubstr(
                        "pvseg_pvseg_size_bytes{lv_uuid=\"\",pv_uuid=\"ByeltT-"
                        "RckT-RbKw-RNRm-C4PK-QE0p-6en1Ft\",pvseg_start=\"0\"} "
                        "6.291456e+07\n"));
  // TMPDIR points here, so this shows that the runs left no temporary files behind.
  EXPECT_TRUE(lvm::testing::ListDir(tmp_).empty());
}

// A list the failing family does not read still fails its acquisition.
TEST_F(OverFakeLvm, AFaultInAnotherFamilysRecordsFailsTheScrape) {
  // The PV record is sound and the number is in the LV list. The PV family runs first, and its
  // acquisition fails on a list it makes no use of, so the whole report is checked whichever
  // records are kept.
  lvm::testing::WriteFile(
      dir_.path() / "report.json",
      R"({"report": [{"pv": [{"pv_uuid": "P"}], "lv": [{"lv_uuid": 7}]}]})");
  lvm::testing::ScopedEnv report("QV_FIXTURE",
                                 (dir_.path() / "report.json").string());
  log::plain::ScopedCapture capture;
  ::testing::internal::CaptureStdout();
  const std::string text = GatherText(NewQuorvane());
  // Ends the capture before the checks, so that their own failure messages reach the terminal.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string error =
      "decoding lvm report: report[0].lv[0].lv_uuid: expected a string, got a "
      "number";
  EXPECT_EQ(text, "ERROR: Error get JSON: " + error);
  // The decoding fault is written to standard output under a prefix of its own, separate from the
  // "Error get JSON: " text that the scrape returns.
  EXPECT_EQ(out, "Error parsing JSON: " + error + "\n");
  EXPECT_EQ(Runs(), 1);
}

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
  // The exposition registry must accept a metric that describes nothing, and the gathering then
  // succeeds with no samples instead of failing.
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
  // The same collector is added a second time and counted again, so this registry does not drop
  // duplicates. The earlier list keeps its one entry, so a caller can go through it while others
  // register.
  registry.Register(q);
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(registry.GetMetrics().size(), 2u);
}

TEST(Registry, ProcessRegistryIsOne) {
  EXPECT_EQ(ProcessRegistry(), ProcessRegistry());
}

}  // namespace
}  // namespace quorvane::collector
