// Choosing what to collect: collect[] query parameters read into a selection,
// the collect section resolved against the families' series, and Quorvane
// running only what both ask for.

#include "collector/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "collector/quorvane.h"
#include "log/plain_log.h"
#include "lvm/acquire.h"
#include "test_util.h"

namespace quorvane::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingSink;
using testing::ReportOf;

// One bit per family, in the order the series tables use: bit f stands for series[f], so kLv = 1
// << 2 goes with series[2]. Masks combine by OR, as in kVg | kLv = 6.
constexpr std::uint32_t kPv = 1, kVg = 2, kLv = 4, kPvSeg = 8;

struct QueryCase {
  std::string name;
  std::string query;
  // The families the configuration leaves on. A query may name only these; another known family is
  // refused as turned off.
  std::uint32_t configured;
  // Families asked for, or the failure text.
  std::uint32_t families;
  // Empty when the query must be accepted. Otherwise only this text is compared, and the 0 in the
  // families column is not looked at.
  std::string error;
};

// Parameters other than collect[] are passed over, even with a broken escape such as b=%zz.
// Without any collect[] the answer is kAll and not the configured mask, as the last row shows with
// only kVg on. Repeating a name sets the same bit again, so vg twice is still 2.
const QueryCase kQueryCases[] = {
    {"NoQuery", "", kAllFamilies, exposition::Selection::kAll, ""},
    {"OtherParametersOnly", "foo=bar&x", kAllFamilies,
     exposition::Selection::kAll, ""},
    {"One", "collect[]=vg", kAllFamilies, kVg, ""},
    {"Two", "collect[]=vg&collect[]=lv", kAllFamilies, kVg | kLv, ""},
    {"Repeated", "collect[]=vg&collect[]=vg", kAllFamilies, kVg, ""},
    {"MixedWithOthers", "a=1&collect[]=pvseg&b=%zz&collect[]=pv", kAllFamilies,
     kPv | kPvSeg, ""},
    {"EncodedBrackets", "collect%5B%5D=lv&collect%5b%5d=pv", kAllFamilies,
     kLv | kPv, ""},
    {"EncodedName", "collect[]=%70v", kAllFamilies, kPv, ""},
    {"Unknown", "collect[]=lvs", kAllFamilies, 0, "unknown collector \"lvs\""},
    {"Empty", "collect[]=", kAllFamilies, 0, "unknown collector \"\""},
    {"NoValue", "collect[]", kAllFamilies, 0, "unknown collector \"\""},
    {"CaseMatters", "collect[]=VG", kAllFamilies, 0,
     "unknown collector \"VG\""},
    {"PlusIsASpace", "collect[]=vg+", kAllFamilies, 0,
     "unknown collector \"vg \""},
    {"QuotedAsGoDoes", "collect[]=%22%0A", kAllFamilies, 0,
     "unknown collector \"\\\"\\n\""},
    {"BadEscapeIsRefusedAsSent", "collect[]=v%zz", kAllFamilies, 0,
     "unknown collector \"v%zz\""},
    {"TurnedOff", "collect[]=vg&collect[]=pvseg", kPv | kVg | kLv, 0,
     "collector \"pvseg\" is turned off"},
    {"FirstProblemWins", "collect[]=pvseg&collect[]=nope", kPv, 0,
     "collector \"pvseg\" is turned off"},
    {"NoQueryWhenSomeAreOff", "", kVg, exposition::Selection::kAll, ""},
};

class SelectFamiliesTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(SelectFamiliesTest, ReadsCollectParameters) {
  const QueryCase& c = GetParam();
  Collection collection;
  // The configured mask is the one part of the collection the rows vary; the rest stays as
  // default-built.
  collection.configured = c.configured;
  auto got = SelectFamilies(c.query, collection);
  if (c.error.empty()) {
    // The fatal check has to come first: got-> below needs a value.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->families, c.families);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Queries, SelectFamiliesTest,
                         ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& info) {
                           // gtest puts this name into the test's own name, so each row needs a
                           // unique one made of letters, digits or underscores.
                           return info.param.name;
                         });

// Names of the family's series whose kept flag is set. The flags are read by position, so `series`
// must list the same names in the same order as the table the collection was resolved from.
std::set<std::string> Kept(const Collection& c, const FamilySeries& series,
                           std::size_t family) {
  std::set<std::string> out;
  for (std::size_t s = 0; s < series[family].size(); ++s) {
    if (c.kept[family][s]) out.insert(series[family][s]);
  }
  return out;
}

TEST(ResolveCollection, TheDefaultsKeepEverything) {
  const FamilySeries series = SeriesOfFamilies();
  // The defaults are spelled out by the caller: all four families and no exclude pattern.
  auto got = ResolveCollection(series, {"pv", "vg", "lv", "pvseg"}, {});
  EXPECT_THAT(got.warnings, IsEmpty());
  EXPECT_EQ(got.collection.configured, kAllFamilies);
  EXPECT_EQ(got.collection.collected, kAllFamilies);
  for (std::size_t f = 0; f < kFamilyCount; ++f) {
    // Kept returns a set, so equal sizes show both that each flag is set and that no name occurs
    // twice in a family.
    EXPECT_EQ(Kept(got.collection, series, f).size(), series[f].size());
  }
  // The names are the exposed ones, info series last.
  EXPECT_EQ(series[1].back(), "vg_vg_info");
  EXPECT_EQ(series[2].back(), "lv_lv_info");
  EXPECT_EQ(series[3].back(), "pvseg_pvseg_start");  // no info series
}

TEST(ResolveCollection, ExcludesNamesAndGlobsAndWarnsOfWhatMatchesNothing) {
  const FamilySeries series = SeriesOfFamilies();
  // One wrong entry of each kind among good ones: it costs a warning and the rest still applies.
  // Warnings about families come before those about patterns.
  auto got = ResolveCollection(
      series, {"pv", "lvs", "vg", "lv", "pvseg"},
      {"lv_lv_*_percent", "vg_vg_info", "pvseg_*", "nothing_*"});
  EXPECT_THAT(
      got.warnings,
      ElementsAre("collect.families: unknown family \"lvs\", ignored (known: "
                  "pv, vg, lv, pvseg)",
                  "collect.exclude: pattern \"nothing_*\" matches no metric, "
                  "ignored"));
  const Collection& c = got.collection;
  // Excluding series does not turn a family off: configured stays 15 while collected drops the
  // pvseg bit and becomes 7.
  EXPECT_EQ(c.configured, kAllFamilies);
  // Every PV segment series is gone: the family is not collected at all.
  EXPECT_EQ(c.collected, kPv | kVg | kLv);
  EXPECT_THAT(Kept(c, series, 3), IsEmpty());
  EXPECT_EQ(Kept(c, series, 0).size(), series[0].size());
  EXPECT_EQ(Kept(c, series, 1).count("vg_vg_info"), 0u);
  EXPECT_EQ(Kept(c, series, 1).size(), series[1].size() - 1);
  const auto lv = Kept(c, series, 2);
  EXPECT_EQ(lv.count("lv_lv_info"), 1u);
  // The expectation is worked out from each name rather than from a fixed list, so it holds for
  // whatever percent series the LV family has.
  for (const auto& name : series[2]) {
    const bool percent =
        name.starts_with("lv_lv_") && name.ends_with("_percent");
    EXPECT_EQ(lv.count(name), percent ? 0u : 1u) << name;
  }
}

TEST(ResolveCollection, FamiliesLeftOutAreNeitherConfiguredNorCollected) {
  // Naming a family twice sets one bit and is not worth a warning.
  auto got = ResolveCollection(SeriesOfFamilies(), {"vg", "vg"}, {});
  EXPECT_THAT(got.warnings, IsEmpty());
  EXPECT_EQ(got.collection.configured, kVg);
  EXPECT_EQ(got.collection.collected, kVg);
  // An empty list means no families; it does not fall back to the defaults.
  auto none = ResolveCollection(SeriesOfFamilies(), {}, {});
  EXPECT_EQ(none.collection.configured, 0u);
  EXPECT_EQ(none.collection.collected, 0u);
}

// One row for each family in a single report. The source gives this whole report on each call, so
// a run for vg alone also sees PV and LV rows, and the tests can tell that they are not emitted.
constexpr char kOneOfEach[] = R"({"report": [{
    "vg": [{"vg_uuid": "V", "vg_name": "vg0", "vg_extent_size": "4.00m"}],
    "pv": [{"pv_uuid": "P"}],
    "lv": [{"lv_uuid": "L"}],
    "pvseg": [{"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "0", "pvseg_size": "1"}]}]})";

// Sets the process-wide collection for one test.
class ScopedCollection {
 public:
  explicit ScopedCollection(const Collection& c) { ConfigureCollection(c); }
  // Goes back to a default-built collection, not to the previous one, so these scopes must not be
  // nested. As a destructor it also runs when a fatal assertion leaves the test early.
  ~ScopedCollection() { ConfigureCollection({}); }
};

// Switches the lvm settings to a shared report, where one source call serves all the selected
// families, and back to the defaults at the end of the scope.
class ScopedSharedReport {
 public:
  ScopedSharedReport() {
    lvm::AcquisitionSettings s;
    s.shared_report = true;
    lvm::Configure(s);
  }
  ~ScopedSharedReport() { lvm::Configure({}); }
};

// The part of each name before its first underscore: "pvseg_pvseg_start" gives "pvseg",
// "quorvane_build_info" gives "quorvane". This tells which families emitted anything, not how
// much.
std::set<std::string> Prefixes(const RecordingSink& sink) {
  std::set<std::string> out;
  for (const auto& s : sink.samples)
    out.insert(s.name.substr(0, s.name.find('_')));
  return out;
}

// The first label value of each duration sample. A vector keeps order and repeats, so comparing it
// also checks the order in which families are reported and that none is timed twice.
std::vector<std::string> Durations(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& s : sink.samples) {
    if (s.name == "quorvane_collect_duration_seconds") {
      out.push_back(s.label_values.at(0));
    }
  }
  return out;
}

TEST(QuorvaneSelection, RunsOnlyTheSelectedFamilies) {
  struct Case {
    std::string name;
    std::uint32_t families;
    bool shared;
    // Source calls expected: one per selected family, so kVg | kPvSeg needs 2, but one in total
    // with a shared report, and none when nothing is selected.
    int runs;
    std::set<std::string> prefixes;
    std::vector<std::string> durations;
  };
  const Case cases[] = {
      {"vg", kVg, false, 1, {"vg", "quorvane"}, {"vg"}},
      {"vg and pvseg",
       kVg | kPvSeg,
       false,
       2,
       {"vg", "pvseg", "quorvane"},
       {"vg", "pvseg"}},
      {"vg shared", kVg, true, 1, {"vg", "quorvane"}, {"vg"}},
      {"pv and lv shared",
       kPv | kLv,
       true,
       1,
       {"pv", "lv", "quorvane"},
       {"pv", "lv"}},
      {"none", 0, false, 0, {"quorvane"}, {}},
      {"all",
       exposition::Selection::kAll,
       false,
       4,
       {"pv", "vg", "lv", "pvseg", "quorvane"},
       {"pv", "vg", "lv", "pvseg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row only, so the next row starts from the default settings again.
    std::optional<ScopedSharedReport> shared;
    if (c.shared) shared.emplace();
    // A new source for each row, so its call count starts at 0.
    auto source = testing::SourceOf(ReportOf(kOneOfEach));
    RecordingSink sink;
    log::plain::ScopedCapture capture;
    // No ScopedCollection is active here, so the selection alone decides what runs.
    NewQuorvane(source.source)->CollectSelected(sink, {c.families});
    EXPECT_EQ(*source.calls, c.runs);
    EXPECT_EQ(Prefixes(sink), c.prefixes);
    EXPECT_EQ(Durations(sink), c.durations);
    EXPECT_EQ(sink.Only("quorvane_build_info").value, 1);
    EXPECT_THAT(sink.errors, IsEmpty());
  }
}

TEST(QuorvaneSelection, ExcludedSeriesAreNeverEmittedAndEmptyFamiliesNotRun) {
  const FamilySeries series = SeriesOfFamilies();
  // "vg_*" and "pvseg_*" empty their families, while "lv_lv_size_bytes" takes a single series and
  // leaves LV worth running.
  auto resolved = ResolveCollection(series, {"pv", "vg", "lv", "pvseg"},
                                    {"vg_*", "lv_lv_size_bytes", "pvseg_*"});
  ScopedCollection scoped(resolved.collection);
  auto source = testing::SourceOf(ReportOf(kOneOfEach));
  RecordingSink sink;
  log::plain::ScopedCapture capture;
  NewQuorvane(source.source)->Collect(sink);
  // PV and LV only: the VG and segment families have nothing left to show.
  EXPECT_EQ(*source.calls, 2);
  EXPECT_EQ(Prefixes(sink), (std::set<std::string>{"pv", "lv", "quorvane"}));
  EXPECT_THAT(Durations(sink), ElementsAre("pv", "lv"));
  const auto names = sink.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "lv_lv_size_bytes"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "lv_lv_info"), 1);
  // With one PV and one LV row each kept series gives one sample, hence the - 1 for the excluded
  // LV size. The constants cover the quorvane_ samples, among them the two durations checked
  // above.
  EXPECT_EQ(sink.samples.size(),
            series[0].size() + series[2].size() - 1 + 1 + 2 + 3);
}

TEST(QuorvaneSelection, ASelectionNarrowsTheConfiguredFamilies) {
  auto resolved = ResolveCollection(SeriesOfFamilies(), {"vg", "lv"}, {});
  ScopedCollection scoped(resolved.collection);
  auto source = testing::SourceOf(ReportOf(kOneOfEach));
  RecordingSink sink;
  log::plain::ScopedCapture capture;
  auto q = NewQuorvane(source.source);
  q->Collect(sink);
  EXPECT_EQ(*source.calls, 2);
  EXPECT_THAT(Durations(sink), ElementsAre("vg", "lv"));
  // A second sink, because the first already holds the samples of the full collection.
  RecordingSink narrow;
  // The selection 4 | 1 = 5 meets the configured 2 | 4 = 6 in 4, so only lv runs. The source's
  // count carries on from the first collection, hence 3 and not 1. PV is skipped here without an
  // error.
  q->CollectSelected(narrow, {kLv | kPv});
  EXPECT_EQ(*source.calls, 3);
  EXPECT_THAT(Durations(narrow), ElementsAre("lv"));
}

}  // namespace
}  // namespace quorvane::collector
