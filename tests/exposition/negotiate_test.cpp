/*
 * Runs tables of header values through the content negotiation functions and compares the outcome
 * with fixed expectations. An Accept value goes to NegotiateFormat, whose FormatChoice pairs a
 * format with an escaping scheme; ContentType turns such a pair back into the response header
 * text. NegotiateEncoding picks the compression from an optional Accept-Encoding value, and
 * ParseQuality is tested alone as the reader of q parameters. The Accept cases are a parameterized
 * suite, one named test per row, while the other tables are loops that trace the row being
 * checked.
 */
#include "exposition/negotiate.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quorvane::exposition {
namespace {

// The cases append ";encoding=..." to this, because the bare type does not select protobuf:
// ProtoWithoutEncoding expects text. It must stay defined above kAcceptCases, whose initializer
// concatenates it; namespace-scope objects of one source file are initialized in order of
// definition.
const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// One row of the Accept table. The name becomes part of the gtest test name, so it has to be
// unique and made of letters, digits or underscores.
struct AcceptCase {
  std::string name;
  std::string accept;
  Format format;
  std::string escaping;
};
// Test names carry the case name; this keeps gtest from printing the bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class NegotiateFormatTest : public ::testing::TestWithParam<AcceptCase> {};

// Both fields are checked with EXPECT, so a wrong format does not hide what happened to the
// escaping, which is chosen by a different rule.
TEST_P(NegotiateFormatTest, Chooses) {
  const auto& c = GetParam();
  FormatChoice got = NegotiateFormat(c.accept);
  EXPECT_EQ(got.format, c.format);
  EXPECT_EQ(got.escaping, c.escaping);
}

// Text with "underscores" is the fallback when no entry fits, so a refused or malformed entry
// shows up as that pair. Escaping is tracked apart from the format: in EscapingLastValidWins no
// entry names an offered type, so all three are read in quality order 1, 0.9, 0.8; "dots" is
// replaced by "values", and "nonsense" is ignored rather than resetting it.
const AcceptCase kAcceptCases[] = {
    {"Empty", "", Format::kText, "underscores"},
    {"Delimited", kProto + ";encoding=delimited", Format::kProtoDelimited,
     "underscores"},
    {"ProtoText", kProto + ";encoding=text", Format::kProtoText, "underscores"},
    {"ProtoCompact", kProto + ";encoding=compact-text", Format::kProtoCompact,
     "underscores"},
    {"ProtoUnknownEncoding", kProto + ";encoding=json", Format::kText,
     "underscores"},
    {"ProtoWithoutEncoding", kProto, Format::kText, "underscores"},
    {"ProtoOtherMessage",
     "application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
     Format::kText, "underscores"},
    {"OpenMetricsNotOffered", "application/openmetrics-text; version=1.0.0",
     Format::kText, "underscores"},
    {"TextVersion004", "text/plain;version=0.0.4", Format::kText,
     "underscores"},
    // Prometheus 2.x, protobuf first.
    {"PrometheusProtobufFirst",
     kProto +
         ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
     Format::kProtoDelimited, "underscores"},
    // Prometheus 2.x default: OpenMetrics first, which is skipped.
    {"PrometheusOpenMetricsFirst",
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
     "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
     Format::kText, "underscores"},
    {"OtherTextVersionSkipped",
     "text/plain;version=1.0.0," + kProto + ";encoding=delimited;q=0.5",
     Format::kProtoDelimited, "underscores"},
    {"HigherQualityWins",
     "text/plain;q=0.5," + kProto + ";encoding=delimited;q=0.8",
     Format::kProtoDelimited, "underscores"},
    {"HigherQualityWinsText",
     kProto + ";encoding=delimited;q=0.5,text/plain;q=0.8", Format::kText,
     "underscores"},
    {"EqualQualityKeepsOrder",
     kProto + ";encoding=text," + kProto + ";encoding=delimited",
     Format::kProtoText, "underscores"},
    {"QualityZeroRefuses", kProto + ";encoding=delimited;q=0", Format::kText,
     "underscores"},
    {"MalformedQualityDropsEntry",
     kProto + ";encoding=delimited;q=high,text/plain;q=0.1", Format::kText,
     "underscores"},
    {"QualityAboveOneDropsEntry", kProto + ";encoding=delimited;q=1.5",
     Format::kText, "underscores"},
    {"CaseInsensitiveNames",
     "Application/VND.Google.Protobuf; "
     "Proto=io.prometheus.client.MetricFamily; "
     "Encoding=delimited",
     Format::kProtoDelimited, "underscores"},
    {"QuotedValues",
     "application/"
     "vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";"
     "encoding=\"delimited\"",
     Format::kProtoDelimited, "underscores"},
    {"QuotedCommaDoesNotSplit", "text/x;foo=\"a,b\";escaping=dots, text/plain",
     Format::kText, "dots"},
    {"SpacesAndTabs", " \t" + kProto + " ; encoding = delimited \t,",
     Format::kProtoDelimited, "underscores"},
    {"Garbage", ";;;,,,/,text/,*/,=;=", Format::kText, "underscores"},
    {"BareStar", "*", Format::kText, "underscores"},
    // The escaping scheme: read up to and including the chosen entry.
    {"EscapingOfChosen", kProto + ";encoding=delimited;escaping=allow-utf-8",
     Format::kProtoDelimited, "allow-utf-8"},
    {"EscapingBeforeChosen", "application/json;escaping=dots,text/plain",
     Format::kText, "dots"},
    {"EscapingAfterChosenIgnored",
     "text/plain,application/json;q=0.5;escaping=dots", Format::kText,
     "underscores"},
    {"EscapingLastValidWins",
     "a/b;escaping=dots,c/d;escaping=values;q=0.9,e/f;escaping=nonsense;q=0.8",
     Format::kText, "values"},
    {"EscapingUnknownIgnored", "text/plain;escaping=bogus", Format::kText,
     "underscores"},
    // Specific ranges sort before wildcards of equal quality, so the wildcard's
    // escaping comes after the chosen entry and is not read.
    {"SpecificBeforeWildcard",
     "*/*;escaping=dots," + kProto + ";encoding=delimited",
     Format::kProtoDelimited, "underscores"},
    {"SubtypeWildcardAfterSpecific", "text/*;escaping=values,text/plain",
     Format::kText, "underscores"},
    {"WildcardOfHigherQualityFirst", "*/*;escaping=dots,text/plain;q=0.5",
     Format::kText, "dots"},
    {"RefusedEntryEscapingIgnored", "a/b;escaping=dots;q=0,text/plain",
     Format::kText, "underscores"},
};

// The last argument names each test after its row instead of its index, giving for example
// Accept/NegotiateFormatTest.Chooses/Empty, which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Accept, NegotiateFormatTest,
                         ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return info.param.name; });

// The whole header is compared, so the order of the parameters and the single space after each
// semicolon count too. The escaping scheme comes last in both the text and the protobuf forms.
TEST(ContentType, NamesFormatAndEscaping) {
  struct Case {
    FormatChoice choice;
    std::string want;
  };
  const Case cases[] = {
      {{Format::kText, "underscores"},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {{Format::kProtoDelimited, "allow-utf-8"},
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=allow-utf-8"},
      {{Format::kProtoText, "dots"},
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=dots"},
      {{Format::kProtoCompact, "values"},
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ContentType(c.choice), c.want);
  }
}

TEST(NegotiateEncoding, WeighsIdentityGzipZstd) {
  struct Case {
    // nullopt stands for a request without the header, as opposed to a header that is present but
    // empty; both must give identity.
    std::optional<std::string> header;
    Encoding want;
  };
  // Ties go to gzip in either header order, so the header's order does not decide. A wildcard
  // speaks for identity here: in "gzip;q=0.5, *;q=0.8" it lifts identity to 0.8, above gzip's 0.5.
  // Identity is also the answer when everything named is refused or unknown.
  const Case cases[] = {
      {std::nullopt, Encoding::kIdentity},
      {"", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"zstd", Encoding::kZstd},
      {"gzip, zstd", Encoding::kGzip},
      {"zstd, gzip", Encoding::kGzip},  // equal quality: the earlier offer
      {"zstd;q=1.0, gzip;q=0.5", Encoding::kZstd},
      {"gzip; q=0.8, zstd; q=0.9", Encoding::kZstd},
      {"*", Encoding::kIdentity},
      {"*;q=0", Encoding::kIdentity},
      {"gzip;q=0", Encoding::kIdentity},
      {"gzip;q=0, zstd;q=0", Encoding::kIdentity},
      {"identity;q=0, gzip;q=0.5", Encoding::kGzip},
      {"gzip;q=0.5, *;q=0.8", Encoding::kIdentity},
      {"GZip", Encoding::kGzip},
      {"br", Encoding::kIdentity},
      {"br, zstd", Encoding::kZstd},
      {"gzip, deflate, br", Encoding::kGzip},
      {"zstd;q=0.001", Encoding::kZstd},
      {"gzip;q=2, zstd;q=0.1",
       Encoding::kZstd},  // an invalid quality drops the entry
      {"gzip;q=, zstd", Encoding::kZstd},
      {",, ;q=1, gzip ,", Encoding::kGzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    // The view points into the string held by the case, which outlives the call; without a header
    // it stays empty and is passed on as such.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(NegotiateEncoding(h), c.want);
  }
  EXPECT_EQ(EncodingName(Encoding::kIdentity), "identity");
  EXPECT_EQ(EncodingName(Encoding::kGzip), "gzip");
  EXPECT_EQ(EncodingName(Encoding::kZstd), "zstd");
}

// A quality needs a leading digit and must lie between 0 and 1, but may end in a bare point: "1."
// is 1 while ".5" is refused. The results are compared exactly, so "0.001" must parse to the same
// double as the literal.
TEST(ParseQuality, ReadsQvalues) {
  struct Case {
    std::string in;
    std::optional<double> want;
  };
  // An empty pair of braces is an empty optional, meaning the text is refused. That differs from
  // 0.0, which is a valid quality.
  const Case cases[] = {
      {"0", 0.0},       {"1", 1.0},     {"0.5", 0.5}, {"0.500", 0.5},
      {"0.001", 0.001}, {"1.000", 1.0}, {"1.", 1.0},  {"0.", 0.0},
      {"1.5", {}},      {"1.001", {}},  {"2", {}},    {"-0.5", {}},
      {"", {}},         {"0.5x", {}},   {".5", {}},   {"0,5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::ParseQuality(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorvane::exposition
