// The PV segment family: sizes scaled by the extent size of the segment's VG,
// and the start label that keeps free areas and split LVs apart.

#include "collector/pvseg_exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/plain_log.h"
#include "test_util.h"

namespace quorvane::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingSink;
using testing::ReportOf;
using testing::SourceOf;
using ::testing::StartsWith;

// What one collection left behind: samples, plain-log lines, and in `acquired` the return value of
// PvSegCollect, which stays true for a report without segments.
struct Collected {
  RecordingSink sink;
  std::vector<std::string> log;
  bool acquired = false;
};

// Runs one collection over a report given as JSON text. The capture opens before PvSegCollect and
// its lines are copied out before it goes out of scope, so `log` holds what this collection wrote.
Collected Collect(const std::string& json) {
  Collected out;
  auto family = NewPvSegExporter(SourceOf(ReportOf(json)).source);
  log::plain::ScopedCapture capture;
  out.acquired = family.PvSegCollect(out.sink);
  out.log = capture.Lines();
  return out;
}

TEST(PvSegExporter, EmitsSizeThenStartOfEachSegmentWithThreeLabels) {
  auto got = Collect(R"({"report": [{
      "vg": [{"vg_uuid": "V", "vg_extent_size": "4.00m"}],
      "pvseg": [
        {"pvseg_start": "0", "pvseg_size": "3", "pv_uuid": "P", "lv_uuid": "L"},
        {"pvseg_start": "3", "pvseg_size": "12", "pv_uuid": "P", "lv_uuid": ""}]}]})");
  ASSERT_TRUE(got.acquired);
  EXPECT_THAT(got.log, IsEmpty());
  ASSERT_EQ(got.sink.samples.size(), 4u);
  const auto& s = got.sink.samples;
  EXPECT_EQ(s[0].name, "pvseg_pvseg_size_bytes");
  EXPECT_EQ(s[0].help, "Size of PV Segment");
  // 4.00m is 4 * 1048576 = 4194304 bytes per extent, so three extents make 12582912 bytes.
  EXPECT_EQ(s[0].value, 3 * 4194304.0);
  EXPECT_THAT(s[0].label_names,
              ElementsAre("pv_uuid", "lv_uuid", "pvseg_start"));
  EXPECT_THAT(s[0].label_values, ElementsAre("P", "L", "0"));
  EXPECT_EQ(s[1].name, "pvseg_pvseg_start");
  EXPECT_EQ(s[1].help,
            "Offset to the start of PV Segment on the underlying device");
  EXPECT_EQ(s[1].value, 0);
  EXPECT_THAT(s[1].label_names,
              ElementsAre("pv_uuid", "lv_uuid", "pvseg_start"));
  EXPECT_THAT(s[1].label_values, ElementsAre("P", "L", "0"));
  EXPECT_EQ(s[2].value, 12 * 4194304.0);
  // A free area has an empty lv_uuid, and the label is still emitted. The start is then what
  // separates two free areas on the same PV.
  EXPECT_THAT(s[2].label_values, ElementsAre("P", "", "3"));
  EXPECT_EQ(s[3].name, "pvseg_pvseg_start");
  EXPECT_EQ(s[3].value, 3);
}

// One row of the scaling table: the segment sizes go in as text, `want` lists the resulting bytes
// in the same order, and `log_prefixes` has one entry for each expected log line.
struct ScaleCase {
  std::string name;
  std::string vg_list;  // the element's "vg" member, or "" for none
  std::vector<std::string> sizes;
  std::vector<double> want;
  std::vector<std::string> log_prefixes;
};

TEST(PvSegExporter, SizeIsExtentsTimesTheExtentSizeOfTheElementsFirstVg) {
  // Two extents with a first VG of 1.00m give 2 * 1048576 = 2097152; the second VG would have
  // given 8388608. A thousand extents of 1.00g give 1000 * 1073741824, well beyond 32 bits. Empty
  // and unreadable sizes both count as 0, but an empty one is not logged.
  const std::vector<ScaleCase> cases = {
      {"orphan element scales by one", "", {"0", "5"}, {0, 5}, {}},
      {"first of two VG records",
       R"([{"vg_extent_size": "1.00m"}, {"vg_extent_size": "4.00m"}])",
       {"2"},
       {2097152},
       {}},
      {"large extents",
       R"([{"vg_extent_size": "1.00g"}])",
       {"1000"},
       {1073741824000.0},
       {}},
      {"empty segment size", R"([{"vg_extent_size": "4.00m"}])", {""}, {0}, {}},
      {"empty extent size", R"([{"vg_extent_size": ""}])", {"3"}, {0}, {}},
      {"unreadable extent size logs once per element",
       R"([{"vg_extent_size": "4.00x"}])",
       {"3", "5"},
       {0, 0},
       {"Error parsing size '4.00x': "}},
      {"unreadable segment size",
       R"([{"vg_extent_size": "4.00m"}])",
       {"3 extents"},
       {0},
       {"Error parsing size '3 extents': "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string segs;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      if (i) segs += ", ";
      // The index serves as the start, so the segments of one element have different label sets
      // although they share the PV and the empty LV.
      segs += R"({"pv_uuid": "P", "lv_uuid": "", "pvseg_start": ")" +
              std::to_string(i) + R"(", "pvseg_size": ")" + c.sizes[i] + "\"}";
    }
    std::string element = "\"pvseg\": [" + segs + "]";
    // An empty vg_list leaves the "vg" member out altogether, which is the orphan case: the scale
    // is then 1 and five extents read as 5.
    if (!c.vg_list.empty()) element = "\"vg\": " + c.vg_list + ", " + element;
    auto got = Collect("{\"report\": [{" + element + "}]}");
    std::vector<double> sizes;
    for (const auto& s : got.sink.samples) {
      if (s.name == "pvseg_pvseg_size_bytes") sizes.push_back(s.value);
    }
    EXPECT_EQ(sizes, c.want);
    // The counts must agree before the loop below uses one index for both lists, so a mismatch
    // ends the test here and prints the lines.
    ASSERT_EQ(got.log.size(), c.log_prefixes.size())
        << ::testing::PrintToString(got.log);
    for (size_t i = 0; i < got.log.size(); ++i)
      EXPECT_THAT(got.log[i], StartsWith(c.log_prefixes[i]));
  }
}

// Puts an element without a VG between two with different extent sizes. Two extents give 2 *
// 4194304 = 8388608 in the first and 2 * 1048576 = 2097152 in the last; an extent size carried
// over from the first would show up as 8388608 again. Each segment yields two samples, so the
// sizes sit at 0, 2 and 4.
TEST(PvSegExporter, EachElementUsesItsOwnExtentSize) {
  auto got = Collect(R"({"report": [
      {"vg": [{"vg_extent_size": "4.00m"}],
       "pvseg": [{"pv_uuid": "A", "lv_uuid": "", "pvseg_start": "0", "pvseg_size": "2"}]},
      {"pv": [{"pv_uuid": "O"}],
       "pvseg": [{"pv_uuid": "O", "lv_uuid": "", "pvseg_start": "0", "pvseg_size": "0"}]},
      {"vg": [{"vg_extent_size": "1.00m"}],
       "pvseg": [{"pv_uuid": "B", "lv_uuid": "", "pvseg_start": "0", "pvseg_size": "2"}]}]})");
  ASSERT_EQ(got.sink.samples.size(), 6u);
  EXPECT_THAT(got.sink.samples[0].label_values, ElementsAre("A", "", "0"));
  EXPECT_EQ(got.sink.samples[0].value, 8388608);
  EXPECT_THAT(got.sink.samples[2].label_values, ElementsAre("O", "", "0"));
  EXPECT_EQ(got.sink.samples[2].value, 0);
  EXPECT_THAT(got.sink.samples[4].label_values, ElementsAre("B", "", "0"));
  EXPECT_EQ(got.sink.samples[4].value, 2097152);
}

// A start is not read as a size: "1.00m" becomes value 0 with one log line, not 1048576. An empty
// start also becomes 0 but logs nothing, hence a single expected line for two segments. The label
// keeps the text in both cases, so the segments remain distinct series.
TEST(PvSegExporter, StartIsAPlainNumberAndItsLabelTheTextAsGiven) {
  auto got =
      Collect(R"({"report": [{"vg": [{"vg_extent_size": "4.00m"}], "pvseg": [
      {"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "1.00m", "pvseg_size": "1"},
      {"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "", "pvseg_size": "1"}]}]})");
  ASSERT_EQ(got.sink.samples.size(), 4u);
  EXPECT_EQ(got.sink.Names()[1], "pvseg_pvseg_start");
  EXPECT_EQ(got.sink.samples[1].value, 0);
  EXPECT_THAT(got.sink.samples[1].label_values, ElementsAre("P", "L", "1.00m"));
  EXPECT_EQ(got.sink.samples[3].value, 0);
  EXPECT_THAT(got.sink.samples[3].label_values, ElementsAre("P", "L", ""));
  EXPECT_THAT(got.log,
              ElementsAre(StartsWith("Error convert string to float: ")));
}

// Covers a VG without a segment list, an empty segment list and a report without elements. The
// acquisition succeeded in all three, so the result is true although nothing is emitted.
TEST(PvSegExporter, NoSegmentsNoSamples) {
  for (const char* json :
       {R"({"report": [{"vg": [{"vg_extent_size": "bad"}]}]})",
        R"({"report": [{"pvseg": []}]})", R"({"report": []})"}) {
    auto got = Collect(json);
    EXPECT_TRUE(got.acquired);
    EXPECT_THAT(got.sink.samples, IsEmpty()) << json;
    // No segment needs the extent size, so an unreadable one goes unread.
    EXPECT_THAT(got.log, IsEmpty()) << json;
  }
}

// Through the real exposition registry, whose duplicate check stays.
std::string Gather(const std::string& json) {
  // Wraps the exporter as a Metric so that the registry can hold it. Metric's Collect returns
  // nothing, so the bool is dropped here; a failed acquisition still reaches the registry through
  // the sink's errors.
  struct Family final : Metric {
    explicit Family(PvSegExporter f) : family(std::move(f)) {}
    void Collect(exposition::MetricSink& sink) const override {
      (void)family.Collect(sink);
    }
    PvSegExporter family;
  };
  return testing::GatherText(std::make_shared<Family>(
      NewPvSegExporter(SourceOf(ReportOf(json)).source)));
}

TEST(PvSegExporter, FreeAreasAndSplitLvsOnOnePvGatherCleanly) {
  // A fragmented PV: two free areas, and one LV in two pieces.
  auto text =
      Gather(R"({"report": [{"vg": [{"vg_extent_size": "4.00m"}], "pvseg": [
      {"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "0", "pvseg_size": "2"},
      {"pv_uuid": "P", "lv_uuid": "", "pvseg_start": "2", "pvseg_size": "3"},
      {"pv_uuid": "P", "lv_uuid": "L", "pvseg_start": "5", "pvseg_size": "1"},
      {"pv_uuid": "P", "lv_uuid": "", "pvseg_start": "6", "pvseg_size": "9"}]}]})");
  EXPECT_THAT(text, Not(StartsWith("ERROR")));
  // Nine extents of 4194304 bytes are 37748736, written as 3.7748736e+07. The exposition sorts
  // labels by name, so lv_uuid comes first here although the exporter emits pv_uuid first.
  EXPECT_THAT(text, HasSubstr("pvseg_pvseg_size_bytes{lv_uuid=\"\",pv_uuid="
                              "\"P\",pvseg_start=\"6\"} 3.7748736e+07\n"));
  EXPECT_THAT(text, HasSubstr("pvseg_pvseg_start{lv_uuid=\"L\",pv_uuid=\"P\","
                              "pvseg_start=\"5\"} 5\n"));
}

// Both records agree in PV, LV and start, so their samples have equal names and labels. The start
// label must not hide such a true duplicate: the registry refuses it and names the series.
TEST(PvSegExporter, TheSameSegmentTwiceStillFailsTheGathering) {
  auto text = Gather(R"({"report": [{"pvseg": [
      {"pv_uuid": "P", "lv_uuid": "", "pvseg_start": "0", "pvseg_size": "0"},
      {"pv_uuid": "P", "lv_uuid": "", "pvseg_start": "0", "pvseg_size": "0"}]}]})");
  EXPECT_THAT(text, StartsWith("ERROR: "));
  EXPECT_THAT(text, HasSubstr("pvseg_pvseg_size_bytes"));
}

TEST(PvSegExporter, DescribesSizeThenStart) {
  // An empty report is enough, since the descriptions do not depend on what a source returns.
  auto family = NewPvSegExporter(SourceOf({}).source);
  std::vector<const exposition::Desc*> descs;
  family.Describe(descs);
  ASSERT_EQ(descs.size(), 2u);
  EXPECT_EQ(descs[0]->fq_name, "pvseg_pvseg_size_bytes");
  EXPECT_EQ(descs[1]->fq_name, "pvseg_pvseg_start");
  for (const auto* desc : descs) {
    EXPECT_THAT(desc->variable_labels,
                ElementsAre("pv_uuid", "lv_uuid", "pvseg_start"));
  }
}

// The error text goes to two places, the sink and the plain log, once each. Collect reports false,
// which tells a failed acquisition from an empty report.
TEST(PvSegExporter, FailedAcquisitionLogsOnceAndEmitsNothing) {
  auto source = testing::FailingSource(Failure("decoding lvm report: bad"));
  auto family = NewPvSegExporter(source.source);
  RecordingSink sink;
  log::plain::ScopedCapture capture;
  EXPECT_FALSE(family.Collect(sink));
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_THAT(sink.errors,
              ElementsAre("Error get JSON: decoding lvm report: bad"));
  EXPECT_THAT(capture.Lines(),
              ElementsAre("Error get JSON: decoding lvm report: bad"));
}

}  // namespace
}  // namespace quorvane::collector
