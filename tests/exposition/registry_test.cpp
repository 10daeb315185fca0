/*
 * Drives the registry from registration to the finished text. Collectors built from lambdas emit
 * samples into a MetricSink; Gather runs them, checks the samples, sorts families and label
 * values, and returns either the families or a Failure holding the problems found. Ordering tests
 * compare the encoded text, the parameterized GatherChecks compare whole failure texts, and the
 * Register tests cover what is refused before any gathering takes place. A collector registered
 * with a list of descriptors is held to that list, one without it is not. The descriptors shared
 * by several tests live at namespace scope, so the lambdas can use them without capturing
 * anything.
 */
#include "exposition/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exposition/encode.h"
#include "exposition/metric.h"
#include "test_util.h"

namespace quorvane::exposition {
namespace {

using testing::GatherText;
using testing::MakeCollector;
using testing::RegistryOf;

// Empty parts are left out together with their underscore, but an empty name makes the whole
// result empty, whatever the prefixes: ("a", "b", "") gives "" and not "a_b". A prefix that the
// name already carries is not collapsed, hence pvseg_pvseg_size_bytes.
TEST(BuildFQName, JoinsNonEmptyParts) {
  struct Case {
    const char *ns, *sub, *name, *want;
  };
  const Case cases[] = {
      {"pvseg", "", "pvseg_size_bytes", "pvseg_pvseg_size_bytes"},
      {"a", "b", "c", "a_b_c"},
      {"", "", "c", "c"},
      {"", "b", "c", "b_c"},
      {"a", "b", "", ""},
      {"a", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    // The separators keep empty parts visible in a failure, for example "a||" for a namespace
    // alone.
    SCOPED_TRACE(std::string(c.ns) + "|" + c.sub + "|" + c.name);
    EXPECT_EQ(BuildFQName(c.ns, c.sub, c.name), c.want);
  }
  Desc d = NewDesc("pv", "", "pv_size_bytes", "Size of PV", {"pv_uuid"});
  EXPECT_EQ(d.fq_name, "pv_pv_size_bytes");
  EXPECT_EQ(d.help, "Size of PV");
  EXPECT_EQ(d.variable_labels, std::vector<std::string>{"pv_uuid"});
}

// A collector that emits nothing must not leave a family behind, or its HELP and TYPE lines would
// appear without samples.
TEST(Gather, EmptyRegistryAndSilentCollectorGiveNothing) {
  Registry reg;
  EXPECT_EQ(GatherText(reg), "");
  ASSERT_TRUE(reg.Register(MakeCollector([](MetricSink&) {})));
  auto g = reg.Gather();
  // The streamed text is evaluated only if the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE(g->families().empty());
  EXPECT_EQ(g->sample_count(), 0u);
}

// Families come out by name and samples by label values, whatever the order of
// emission; labels are written in name order, so a descriptor whose labels are
// (pv_uuid, lv_uuid) sorts and prints by lv_uuid first.
TEST(Gather, SortsFamiliesByNameAndSamplesByLabelValues) {
  Desc lv = NewDesc("lv", "", "lv_size_bytes", "Size of LV", {"lv_uuid"});
  Desc pv = NewDesc("pv", "", "pv_free", "Free", {"pv_uuid"});
  Desc seg =
      NewDesc("pvseg", "", "pvseg_start", "Start", {"pv_uuid", "lv_uuid"});
  // The families are interleaved and out of order on purpose. For seg, (pZ, lA) precedes (pA, lB)
  // because lA sorts before lB; pv_uuid decides only between the two lB samples. Sorting in
  // descriptor order would print pA first among the non-empty ones. The pair of empty values comes
  // before them all.
  auto reg = RegistryOf([&](MetricSink& s) {
    s.Gauge(pv, 2, {"p2"});
    s.Gauge(lv, 30, {"l3"});
    s.Gauge(lv, 10, {"l1"});
    s.Gauge(seg, 1, {"pB", "lB"});
    s.Gauge(seg, 2, {"pA", "lB"});
    s.Gauge(seg, 3, {"pZ", "lA"});
    s.Gauge(pv, 1, {"p1"});
    s.Gauge(lv, 20, {"l2"});
    s.Gauge(seg, 4, {"", ""});
  });
  EXPECT_EQ(GatherText(*reg),
            "# HELP lv_lv_size_bytes Size of LV\n"
            "# TYPE lv_lv_size_bytes gauge\n"
            "lv_lv_size_bytes{lv_uuid=\"l1\"} 10\n"
            "lv_lv_size_bytes{lv_uuid=\"l2\"} 20\n"
            "lv_lv_size_bytes{lv_uuid=\"l3\"} 30\n"
            "# HELP pv_pv_free Free\n"
            "# TYPE pv_pv_free gauge\n"
            "pv_pv_free{pv_uuid=\"p1\"} 1\n"
            "pv_pv_free{pv_uuid=\"p2\"} 2\n"
            "# HELP pvseg_pvseg_start Start\n"
            "# TYPE pvseg_pvseg_start gauge\n"
            "pvseg_pvseg_start{lv_uuid=\"\",pv_uuid=\"\"} 4\n"
            "pvseg_pvseg_start{lv_uuid=\"lA\",pv_uuid=\"pZ\"} 3\n"
            "pvseg_pvseg_start{lv_uuid=\"lB\",pv_uuid=\"pA\"} 2\n"
            "pvseg_pvseg_start{lv_uuid=\"lB\",pv_uuid=\"pB\"} 1\n");
}

// Label values are sorted bytewise (UTF-8 above ASCII), and the storage that
// shares values between consecutive samples must not mix them up when only
// some positions repeat or the label count changes.
TEST(Gather, KeepsEachSamplesOwnLabelValues) {
  Desc two = NewDesc("t", "", "two", "h", {"a", "b"});
  Desc one = NewDesc("t", "", "one", "h", {"a"});
  Desc none = NewDesc("t", "", "none", "h", {});
  // Samples 1 and 2 repeat only the first value, and sample 4 repeats "y" from an earlier sample
  // but not from its predecessor. The label count runs 2, 2, 1, 2, 0, 1, 1, 1, so a value taken
  // over from the wrong position would show in the text.
  auto reg = RegistryOf([&](MetricSink& s) {
    s.Gauge(two, 1, {"x", "y"});
    s.Gauge(two, 2, {"x", "z"});
    s.Gauge(one, 3, {"x"});
    s.Gauge(two, 4, {"z", "y"});
    s.Gauge(none, 5, {});
    // The byte 0xc3 must sort last, after "xx". Compared as signed chars it would be negative and
    // come before "Z".
    s.Gauge(one, 6, {"\xc3\xa9"});
    s.Gauge(one, 7, {"Z"});
    s.Gauge(one, 8, {"xx"});
  });
  EXPECT_EQ(GatherText(*reg),
            "# HELP t_none h\n# TYPE t_none gauge\nt_none 5\n"
            "# HELP t_one h\n# TYPE t_one gauge\n"
            "t_one{a=\"Z\"} 7\n"
            "t_one{a=\"x\"} 3\n"
            "t_one{a=\"xx\"} 8\n"
            "t_one{a=\"\xc3\xa9\"} 6\n"
            "# HELP t_two h\n# TYPE t_two gauge\n"
            "t_two{a=\"x\",b=\"y\"} 1\n"
            "t_two{a=\"x\",b=\"z\"} 2\n"
            "t_two{a=\"z\",b=\"y\"} 4\n");
}

// Values are ranked by their first eight bytes first: those that agree there,
// or end within them, still sort by their whole text, bytes unsigned.
TEST(Gather, SortsLabelValuesThatShareLongPrefixes) {
  Desc one = NewDesc("t", "", "one", "h", {"a"});
  // Listed in the expected order. Four values continue after "abcdefgh" and tie with it on the
  // first eight bytes, so they need the rest of the text; "abcdefgi" differs in the eighth byte
  // and therefore follows them all, even the one continuing with 0xc3.
  const std::vector<std::string> sorted = {
      "",          "abc",       "abcdefgh",         "abcdefgh\x01",
      "abcdefgha", "abcdefghz", "abcdefgh\xc3\xa9", "abcdefgi",
      "\xc3\xa9"};
  auto reg = RegistryOf([&](MetricSink& s) {
    // Emission runs backwards, so keeping the input order would fail. The decrement inside the
    // condition lets the unsigned index reach 0 without wrapping in the body. Each value's
    // position is also its gauge value, which ties the text to its sample.
    for (size_t i = sorted.size(); i-- > 0;)
      s.Gauge(one, static_cast<double>(i), {sorted[i]});
  });
  std::string want = "# HELP t_one h\n# TYPE t_one gauge\n";
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The values can be pasted in unescaped because none of them holds a quote, a backslash or a
    // line feed.
    want += "t_one{a=\"" + sorted[i] + "\"} " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(GatherText(*reg), want);
}

// Families listing the same objects in the same order share one sort; any
// difference in the sequence must sort afresh, also when it lies in the last
// of several labels.
TEST(Gather, SortsEachFamilyByItsOwnLabelSequence) {
  // Each row is the emission order of one family, a to e. Rows 0, 1 and 3 are equal, row 2 is a
  // different sequence, and row 4 starts like row 3 but swaps the rest. Reusing the first sort,
  // which takes positions 1, 2, 0, on row 2 (b, c, a) would print c, a, b.
  const std::vector<std::vector<std::string>> emitted = {{"c", "a", "b"},
                                                         {"c", "a", "b"},
                                                         {"b", "c", "a"},
                                                         {"c", "a", "b"},
                                                         {"c", "b", "a"}};
  for (size_t width = 1; width <= 3; ++width) {
    SCOPED_TRACE(width);
    // Every label but the last is "o", so the last one decides the order.
    std::vector<std::string> names = {"id", "l2", "l3"};
    // Cuts the names to the width under test. They are already in name order, so labels print in
    // the same order as they are emitted.
    names.resize(width);
    std::vector<Desc> d;
    for (const char* n : {"a", "b", "c", "d", "e"})
      d.push_back(NewDesc("f", "", n, "h", names));
    auto reg = RegistryOf([&](MetricSink& s) {
      for (size_t f = 0; f < d.size(); ++f) {
        for (const auto& id : emitted[f]) {
          // With width 3 and id "c" the values are "o", "o", "c". A comparison that stopped before
          // the last label would take all sequences for equal.
          std::vector<std::string> values(width - 1, "o");
          values.push_back(id);
          // The gauge value encodes both family and id: "b" in the family with index 2 gives 1 +
          // 20 = 21. The views point into a vector that dies with this iteration, so the sink has
          // to copy the text rather than keep the views.
          s.Gauge(d[f], id[0] - 'a' + 10 * static_cast<double>(f),
                  std::vector<std::string_view>(values.begin(), values.end()));
        }
      }
    });
    std::string want;
    for (size_t f = 0; f < d.size(); ++f) {
      const std::string name =
          "f_" + std::string(1, static_cast<char>('a' + f));
      want += "# HELP " + name + " h\n# TYPE " + name + " gauge\n";
      // Samples are expected in id order a, b, c for each family, whatever its row in the emission
      // table, with k + 10 * f matching the value emitted above.
      for (int k = 0; k < 3; ++k) {
        std::string labels;
        for (size_t l = 0; l < width; ++l) {
          if (l > 0) labels += ",";
          labels +=
              names[l] + "=\"" +
              (l + 1 < width ? std::string("o")
                             : std::string(1, static_cast<char>('a' + k))) +
              "\"";
        }
        want += name + "{" + labels + "} " + std::to_string(k + 10 * f) + "\n";
      }
    }
    EXPECT_EQ(GatherText(*reg), want);
  }
}

// One name from two descriptor objects is one family as long as help and type
// agree; samples that differ only in label names are not duplicates.
TEST(Gather, MergesOneNameFromSeveralDescriptors) {
  Desc a = NewDesc("m", "", "x", "help", {"a"});
  Desc a2 = NewDesc("m", "", "x", "help", {"a"});
  Desc b = NewDesc("m", "", "x", "help", {"b"});
  // Label values rank before label names: both v1 samples come before v2, and between them the
  // name a goes before b. As b was emitted before a2, the tie is not settled by emission order.
  auto reg = RegistryOf([&](MetricSink& s) {
    s.Gauge(a, 1, {"v2"});
    s.Gauge(b, 2, {"v1"});
    s.Gauge(a2, 3, {"v1"});
  });
  EXPECT_EQ(GatherText(*reg),
            "# HELP m_x help\n# TYPE m_x gauge\n"
            "m_x{a=\"v1\"} 3\n"
            "m_x{b=\"v1\"} 2\n"
            "m_x{a=\"v2\"} 1\n");
}

struct CheckCase {
  std::string name;
  // Runs as the body of the only collector in a fresh registry, once per gathering.
  std::function<void(MetricSink&)> collect;
  std::string want;  // the whole failure text
};
// Test names carry the case name; this keeps gtest from printing the bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Descriptors for the failure cases. NewDesc also builds the invalid ones without complaint; their
// names and labels are judged when a sample uses them or when a collector describing them is
// registered. kPvOtherHelp shares its full name with kPv on purpose. Tests that need a variation
// change a copy, as these objects are shared.
Desc kSeg =
    NewDesc("pvseg", "", "pvseg_start", "Start", {"pv_uuid", "lv_uuid"});
Desc kSegSize =
    NewDesc("pvseg", "", "pvseg_size", "Size", {"pv_uuid", "lv_uuid"});
Desc kPv = NewDesc("pv", "", "pv_free", "Free", {"pv_uuid"});
Desc kPvSize = NewDesc("pv", "", "pv_size_bytes", "Size", {"pv_uuid"});
Desc kPvOtherHelp = NewDesc("pv", "", "pv_free", "Other", {"pv_uuid"});
Desc kPlain = NewDesc("", "", "up", "Up", {});
Desc kNoName = NewDesc("pv", "", "", "h", {"pv_uuid"});
Desc kBadName = NewDesc("", "", "1up", "h", {});
Desc kBadLabel = NewDesc("", "", "up", "h", {"a-b"});
Desc kReservedLabel = NewDesc("", "", "up", "h", {"__name"});
Desc kTwiceLabel = NewDesc("", "", "up", "h", {"a", "a"});

// The text for the second of two equal kSeg samples. It shows the labels in name order although
// they are emitted as (pv, lv), and the value 2 tells that the later sample is the one blamed. It
// has to be defined before kCheckCases, whose initializer uses it.
const std::string kDupSeg =
    "collected metric \"pvseg_pvseg_start\" { label:{name:\"lv_uuid\" "
    "value:\"l\"} "
    "label:{name:\"pv_uuid\" value:\"p\"} gauge:{value:2} } was collected "
    "before with "
    "the same name and label values";

class GatherChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(GatherChecks, FailWithTextNamingMetricAndLabels) {
  const auto& c = GetParam();
  auto reg = RegistryOf(c.collect);
  auto g = reg->Gather();
  // Stops the test here on success, because error() may be read only from a failed result.
  ASSERT_FALSE(g) << "gathering should fail";
  EXPECT_EQ(g.error().Text(), c.want);
}

// A single problem is reported as its bare text; from two on, a count line comes first and each
// problem gets its own "* " line. The whole text is compared, so both the wording and the order of
// the problems are fixed by these rows.
const CheckCase kCheckCases[] = {
    {"DuplicateSegmentPair",
     [](MetricSink& s) {
       s.Gauge(kSeg, 1, {"p", "l"});
       s.Gauge(kSeg, 2, {"p", "l"});
     },
     kDupSeg},
    {"DuplicateNotAdjacentInEmission",
     [](MetricSink& s) {
       s.Gauge(kSeg, 1, {"p", "l"});
       // The sample between the two equal ones means that comparing each sample with the previous
       // emission would miss the duplicate. The values 1 and 2 differ, which does not matter,
       // since only name and labels identify a sample.
       s.Gauge(kSeg, 5, {"q", "l"});
       s.Gauge(kSeg, 2, {"p", "l"});
     },
     kDupSeg},
    {"DuplicateEmptyLabelValues",
     [](MetricSink& s) {
       s.Gauge(kPv, 1, {""});
       s.Gauge(kPv, 1, {""});
     },
     "collected metric \"pv_pv_free\" { label:{name:\"pv_uuid\" value:\"\"} "
     "gauge:{value:1} } was collected before with the same name and label "
     "values"},
    {"DuplicateWithoutLabels",
     [](MetricSink& s) {
       // Without labels the name alone identifies the sample, so a second one is a duplicate. The
       // NaN shows that the value takes no part in the comparison, and how it is printed.
       s.Gauge(kPlain, 1, {});
       s.Gauge(kPlain, std::nan(""), {});
     },
     "collected metric \"up\" { gauge:{value:nan} } was collected before with "
     "the same "
     "name and label values"},
    // Two one-label families with the same sequence of objects: the second
    // reuses the first's sort and must still see its own duplicate.
    {"DuplicateInFamiliesOfOneShape",
     [](MetricSink& s) {
       s.Gauge(kPv, 1, {"x"});
       s.Gauge(kPv, 2, {"x"});
       s.Gauge(kPvSize, 3, {"x"});
       s.Gauge(kPvSize, 4, {"x"});
     },
     "2 error(s) occurred:\n"
     "* collected metric \"pv_pv_free\" { label:{name:\"pv_uuid\" value:\"x\"} "
     "gauge:{value:2} } was collected before with the same name and label "
     "values\n"
     "* collected metric \"pv_pv_size_bytes\" { label:{name:\"pv_uuid\" "
     "value:\"x\"} "
     "gauge:{value:4} } was collected before with the same name and label "
     "values"},
    // The same with two labels.
    {"DuplicateInTwoLabelFamiliesOfOneShape",
     [](MetricSink& s) {
       s.Gauge(kSegSize, 1, {"p", "l"});
       s.Gauge(kSegSize, 2, {"p", "l"});
       s.Gauge(kSeg, 1, {"p", "l"});
       s.Gauge(kSeg, 2, {"p", "l"});
     },
     "2 error(s) occurred:\n"
     "* collected metric \"pvseg_pvseg_size\" { label:{name:\"lv_uuid\" "
     "value:\"l\"} label:{name:\"pv_uuid\" value:\"p\"} gauge:{value:2} } "
     "was collected before with the same name and label values\n* " +
         kDupSeg},
    {"HelpDiffers",
     [](MetricSink& s) {
       // The first sample fixes the family's help text, and the later one is blamed for differing.
       // The label values differ so that no duplicate is reported as well.
       s.Gauge(kPv, 1, {"a"});
       s.Gauge(kPvOtherHelp, 2, {"b"});
     },
     "collected metric \"pv_pv_free\" { label:{name:\"pv_uuid\" value:\"b\"} "
     "gauge:{value:2} } has help \"Other\" but should have \"Free\""},
    {"TypeDiffers",
     [](MetricSink& s) {
       // The type is fixed by the first sample too. The message prints the offending sample with
       // its own type, counter, and names the gauge as the expected one.
       s.Gauge(kPv, 1, {"a"});
       s.Sample(kPv, MetricType::kCounter, 2,
                std::vector<std::string_view>{"b"});
     },
     "collected metric \"pv_pv_free\" { label:{name:\"pv_uuid\" value:\"b\"} "
     "counter:{value:2} } is a counter but should be a gauge"},
    {"InvalidUtf8",
     [](MetricSink& s) {
       // Only the second label value is invalid, and the message must name that label and not the
       // first. The bad byte is printed as an escape, so the error text itself stays readable.
       s.Gauge(kSeg, 1, {"ok", "bad\xff"});
     },
     "collected metric \"pvseg_pvseg_start\" { label:{name:\"lv_uuid\" "
     "value:\"bad\\xff\"} label:{name:\"pv_uuid\" value:\"ok\"} "
     "gauge:{value:1} } has a "
     "label named \"lv_uuid\" whose value is not utf8: \"bad\\xff\""},
    // The second sample shares the stored value of the first: both are told.
    {"InvalidUtf8SharedByNextSample",
     [](MetricSink& s) {
       // This is an overlong form: its bytes may look like a lead byte and a continuation byte,
       // but UTF-8 forbids it.
       s.Gauge(kPv, 1, {"\xc0\xaf"});
       s.Gauge(kPvSize, 2, {"\xc0\xaf"});
     },
     "2 error(s) occurred:\n"
     "* collected metric \"pv_pv_free\" { label:{name:\"pv_uuid\" "
     "value:\"\\xc0\\xaf\"} "
     "gauge:{value:1} } has a label named \"pv_uuid\" whose value is not utf8: "
     "\"\\xc0\\xaf\"\n"
     "* collected metric \"pv_pv_size_bytes\" { label:{name:\"pv_uuid\" "
     "value:\"\\xc0\\xaf\"} gauge:{value:2} } has a label named \"pv_uuid\" "
     "whose value "
     "is not utf8: \"\\xc0\\xaf\""},
    {"LabelCountWrong", [](MetricSink& s) { s.Gauge(kSeg, 1, {"only-one"}); },
     "collected metric \"pvseg_pvseg_start\": inconsistent label cardinality: "
     "expected "
     "2 label values but got 1"},
    {"EmptyName", [](MetricSink& s) { s.Gauge(kNoName, 1, {"a"}); },
     "\"\" is not a valid metric name"},
    {"BadName", [](MetricSink& s) { s.Gauge(kBadName, 1, {}); },
     "\"1up\" is not a valid metric name"},
    {"BadLabelName", [](MetricSink& s) { s.Gauge(kBadLabel, 1, {"v"}); },
     "\"a-b\" is not a valid label name for metric \"up\""},
    {"ReservedLabelName",
     [](MetricSink& s) { s.Gauge(kReservedLabel, 1, {"v"}); },
     "\"__name\" is not a valid label name for metric \"up\""},
    {"LabelNameTwice",
     [](MetricSink& s) {
       // Two values are passed to match the two labels, so the label count is right and the
       // repeated name is what gets reported.
       s.Gauge(kTwiceLabel, 1, {"v", "w"});
     },
     "duplicate label names in constant and variable labels for metric \"up\""},
    {"ReportedError",
     [](MetricSink& s) {
       // The valid sample before the error does not rescue the gathering: the result is a failure,
       // not a partial set of families.
       s.Gauge(kPv, 1, {"a"});
       s.ReportError(Failure("reading lvm report: exit status 5"));
     },
     "reading lvm report: exit status 5"},
    {"Throws", [](MetricSink&) { throw std::runtime_error("boom"); },
     "collector failed: boom"},
    // Several problems are all told, in the order they were emitted.
    {"SeveralErrors",
     [](MetricSink& s) {
       // Problems keep their place in the emission although duplicates depend on comparing
       // samples. The duplicate therefore stands between "first" and the UTF-8 error, and the four
       // problems give the count line its 4.
       s.ReportError(Failure("first"));
       s.Gauge(kSeg, 1, {"p", "l"});
       s.Gauge(kSeg, 2, {"p", "l"});
       // These bytes have the shape of a three-byte sequence but encode a surrogate, which UTF-8
       // does not allow.
       s.Gauge(kPv, 1, {"\xed\xa0\x80"});
       s.ReportError(Failure("last"));
     },
     "4 error(s) occurred:\n* first\n* " + kDupSeg +
         "\n* collected metric \"pv_pv_free\" { label:{name:\"pv_uuid\" "
         "value:\"\\xed\\xa0\\x80\"} gauge:{value:1} } has a label named "
         "\"pv_uuid\" "
         "whose value is not utf8: \"\\xed\\xa0\\x80\"\n* last"},
    {"RejectedSampleThenReportedError",
     [](MetricSink& s) {
       // This sample has the wrong number of values, yet its error still comes first. The
       // duplicate is found in the samples emitted after the reported error and is listed third.
       s.Gauge(kSeg, 1, {"only-one"});
       s.ReportError(Failure("after"));
       s.Gauge(kPv, 1, {"a"});
       s.Gauge(kPv, 1, {"a"});
     },
     "3 error(s) occurred:\n* collected metric \"pvseg_pvseg_start\": "
     "inconsistent label "
     "cardinality: expected 2 label values but got 1\n* after\n* collected "
     "metric "
     "\"pv_pv_free\" { label:{name:\"pv_uuid\" value:\"a\"} gauge:{value:1} } "
     "was "
     "collected before with the same name and label values"},
};

INSTANTIATE_TEST_SUITE_P(Registry, GatherChecks,
                         ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return info.param.name; });

TEST(Register, RefusesNullAndTheSameCollectorTwice) {
  Registry reg;
  auto r = reg.Register(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot register a null collector");

  // The collector is built without descriptors, so the second registration is refused for being
  // the same object and not for a name already taken.
  auto c = MakeCollector([](MetricSink& s) { s.Gauge(kPv, 1, {"a"}); });
  ASSERT_TRUE(reg.Register(c));
  r = reg.Register(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "duplicate metrics collector registration attempted");
  // The refused registration left the registry as it was.
  EXPECT_EQ(GatherText(reg),
            "# HELP pv_pv_free Free\n# TYPE pv_pv_free gauge\n"
            "pv_pv_free{pv_uuid=\"a\"} 1\n");
}

TEST(Register, ChecksDescribedDescriptors) {
  Registry reg;
  auto emit_pv = [](MetricSink& s) { s.Gauge(kPv, 1, {"a"}); };
  // Describing one descriptor twice within a collector is allowed. This registration also claims
  // pv_pv_free, which the first case below relies on.
  ASSERT_TRUE(reg.Register(MakeCollector(emit_pv, {&kPv, &kPv})));

  struct Case {
    std::string name;
    std::vector<const Desc*> described;
    std::string want;
  };
  // A copy, so that the shared kSeg keeps its help text for the other tests.
  Desc seg_other_help = kSeg;
  seg_other_help.help = "Other";
  // All cases go to the same registry, one after another. A taken name is refused even though the
  // help differs, since name and constant labels are what must be unique; SameNameDifferentHelp
  // instead has its conflict inside one collector.
  const Case cases[] = {
      {"NameTakenByOtherCollector",
       {&kPvOtherHelp},
       "descriptor Desc{fqName: \"pv_pv_free\", help: \"Other\", constLabels: "
       "{}, "
       "variableLabels: {pv_uuid}} already exists with the same "
       "fully-qualified name "
       "and const label values"},
      {"InvalidName", {&kBadName}, "\"1up\" is not a valid metric name"},
      {"InvalidLabel",
       {&kBadLabel},
       "\"a-b\" is not a valid label name for metric \"up\""},
      {"SameNameDifferentHelp",
       {&kSeg, &seg_other_help},
       "a previously registered descriptor with the same fully-qualified name "
       "as "
       "Desc{fqName: \"pvseg_pvseg_start\", help: \"Other\", constLabels: {}, "
       "variableLabels: {pv_uuid,lv_uuid}} has different label names or a "
       "different "
       "help string"},
      {"NullDescriptor", {nullptr}, "collector described a null descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg.Register(MakeCollector([](MetricSink&) {}, c.described));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // None of the refused ones took a name: pvseg_pvseg_start is still free.
  EXPECT_TRUE(reg.Register(MakeCollector([](MetricSink&) {}, {&kSeg})));
}

// A checked collector may only emit what it described; an unchecked one may use
// any descriptor, also one a checked collector registered.
TEST(Register, CheckedCollectorSamplesMustMatchTheirDescriptors) {
  Desc registered = NewDesc("vg", "", "vg_free", "Free", {"vg_uuid"});
  Desc same_name_other_help =
      NewDesc("vg", "", "vg_free", "Changed", {"vg_uuid"});
  Desc same_name_other_labels = NewDesc("vg", "", "vg_free", "Free", {"uuid"});
  Desc unregistered = NewDesc("vg", "", "vg_size", "Size", {"vg_uuid"});
  struct Case {
    std::string name;
    // Points at one of the descriptors above, while the collector describes only `registered`; the
    // two differ in all cases but the first.
    const Desc* emitted;
    std::string want;  // empty: the gathering succeeds
  };
  const Case cases[] = {
      {"Registered", &registered, ""},
      {"Unregistered", &unregistered,
       "collected metric \"vg_vg_size\" { label:{name:\"vg_uuid\" value:\"v\"} "
       "gauge:{value:1} } with unregistered descriptor Desc{fqName: "
       "\"vg_vg_size\", "
       "help: \"Size\", constLabels: {}, variableLabels: {vg_uuid}}"},
      {"OtherHelp", &same_name_other_help,
       "collected metric \"vg_vg_free\" { label:{name:\"vg_uuid\" value:\"v\"} "
       "gauge:{value:1} } has help \"Changed\" but should have \"Free\""},
      {"OtherLabels", &same_name_other_labels,
       "collected metric \"vg_vg_free\" { label:{name:\"uuid\" value:\"v\"} "
       "gauge:{value:1} } has label names inconsistent with its registered "
       "descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry per case, because the same descriptor is registered again each time and would
    // be refused as taken.
    Registry reg;
    const Desc* d = c.emitted;
    ASSERT_TRUE(reg.Register(MakeCollector(
        [d](MetricSink& s) { s.Gauge(*d, 1, {"v"}); }, {&registered})));
    auto g = reg.Gather();
    if (c.want.empty()) {
      EXPECT_TRUE(g) << g.error().Text();
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Text(), c.want);
    }
  }

  // The descriptor that failed above is accepted from a collector that describes nothing, even
  // next to a checked one in the same registry.
  Registry reg;
  ASSERT_TRUE(reg.Register(MakeCollector([](MetricSink&) {}, {&registered})));
  ASSERT_TRUE(reg.Register(
      MakeCollector([&](MetricSink& s) { s.Gauge(unregistered, 1, {"v"}); })));
  EXPECT_TRUE(reg.Gather());
}

// Gatherings run concurrently with each other and with registrations; each sees
// a consistent snapshot of the collectors.
TEST(Registry, GathersConcurrentlyWithRegistrations) {
  Registry reg;
  // Filled completely before the threads and collectors start and not resized afterwards, so the
  // pointers into it stay valid. Being static, it is cleared first in case the test is repeated in
  // one process.
  static std::vector<Desc> descs;
  descs.clear();
  for (int i = 0; i < 20; ++i) {
    descs.push_back(NewDesc("c", "", std::string("m").append(std::to_string(i)),
                            "h", {"id"}));
  }
  // Atomic because three threads may set it; the result is asserted once, after they have been
  // joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto g = reg.Gather();
        // A collector contributes one family of 100 samples, so a gathering that sees n collectors
        // must hold n * 100 samples. With none registered yet, 0 equals 0 and passes. A collector
        // seen halfway would break the equation.
        if (!g || g->sample_count() != g->families().size() * 100)
          failed = true;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const Desc* d = &descs[i];
    ASSERT_TRUE(reg.Register(MakeCollector([d](MetricSink& s) {
      // The label text is a temporary that ends with the statement, so the sink must take a copy.
      for (int k = 0; k < 100; ++k) s.Gauge(*d, k, {std::to_string(k)});
    })));
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // The threads need not have seen all registrations; this last gathering does, with 20 families
  // of 100 samples.
  auto g = reg.Gather();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->families().size(), 20u);
  EXPECT_EQ(g->sample_count(), 2000u);
}

// A sink that only knows gauges refuses other types through the default.
TEST(MetricSink, DefaultSampleForwardsGaugesOnly) {
  // Overrides Gauge and ReportError but leaves Sample alone, so the calls below run the inherited
  // one.
  struct GaugeOnly : MetricSink {
    int gauges = 0;
    std::vector<std::string> errors;
    void Gauge(const Desc&, double,
               std::span<const std::string_view>) override {
      ++gauges;
    }
    void ReportError(Failure f) override { errors.push_back(f.Text()); }
  } sink;
  std::vector<std::string_view> labels{"a"};
  sink.Sample(kPv, MetricType::kGauge, 1, labels);
  sink.Sample(kPv, MetricType::kCounter, 1, labels);
  EXPECT_EQ(sink.gauges, 1);
  ASSERT_EQ(sink.errors.size(), 1u);
  // Looks only for the metric name, which leaves the rest of the error's wording free to change.
  EXPECT_NE(sink.errors[0].find("pv_pv_free"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::exposition
