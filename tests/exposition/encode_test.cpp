/*
 * Checks the text and protobuf encoders against a hand-written answer and against libprotobuf. A
 * small fixture goes through a registry and Gather, and its Gathered is the common input: the text
 * encoder must match kFixtureText, while the protobuf forms are compared with messages that
 * ExpectedMessages builds from the same Gathered. Decoded protobuf is also turned back into text
 * by TextOf, which ties both formats to one expected string. The remaining tests use values larger
 * than a chunk, multi-byte lengths and a sink that fails partway.
 */
#include "exposition/encode.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "exposition/registry.h"
#include "metrics.pb.h"
#include "test_util.h"

namespace quorvane::exposition {
namespace {

namespace pb = io::prometheus::client;
using testing::RegistryOf;

const double kInf = std::numeric_limits<double>::infinity();

// Every shape the encoders must get right: escaping in help and label values,
// non-ASCII text, special and signed values, all three types, empty help, no
// labels, several labels.
const Desc kEsc =
    NewDesc("", "", "esc", "Help with \\ backslash\nand \"quotes\"", {"v"});
const Desc kVals = NewDesc("", "", "vals", "Values", {"k"});
const Desc kCount =
    NewDesc("", "", "requests_total", "Requests", {"code", "method"});
const Desc kTemp = NewDesc("", "", "temp", "", {});

// Emission order differs from the expected output: vals comes before requests_total and temp, and
// the long esc value before the empty one. The fixture text therefore also checks that families
// end up sorted by name and samples by label value.
void EmitFixture(MetricSink& s) {
  s.Gauge(kEsc, 1, {"a\"b\\c\nd \xc3\xa9 \xe6\x97\xa5"});
  s.Gauge(kEsc, 2, {""});
  const std::pair<const char*, double> vals[] = {
      {"a", kInf}, {"b", -kInf}, {"c", std::nan("")}, {"d", -0.0},
      {"e", 1e6},  {"f", 0.5},   {"g", -1.5e-07},     {"h", 1073741824},
  };
  for (auto [k, v] : vals) s.Gauge(kVals, v, {k});
  std::vector<std::string_view> labels{"200", "GET"};
  s.Sample(kCount, MetricType::kCounter, 7, labels);
  s.Sample(kTemp, MetricType::kUntyped, -3.25,
           std::span<const std::string_view>());
}

// A backslash in the help is two in the output and so four in this literal. HELP leaves quotes
// alone while label values escape them, and an empty help still leaves the space after the name.
const char kFixtureText[] =
    "# HELP esc Help with \\\\ backslash\\nand \"quotes\"\n"
    "# TYPE esc gauge\n"
    "esc{v=\"\"} 2\n"
    "esc{v=\"a\\\"b\\\\c\\nd \xc3\xa9 \xe6\x97\xa5\"} 1\n"
    "# HELP requests_total Requests\n"
    "# TYPE requests_total counter\n"
    "requests_total{code=\"200\",method=\"GET\"} 7\n"
    "# HELP temp \n"
    "# TYPE temp untyped\n"
    "temp -3.25\n"
    "# HELP vals Values\n"
    "# TYPE vals gauge\n"
    "vals{k=\"a\"} +Inf\n"
    "vals{k=\"b\"} -Inf\n"
    "vals{k=\"c\"} NaN\n"
    "vals{k=\"d\"} 0\n"
    "vals{k=\"e\"} 1e+06\n"
    "vals{k=\"f\"} 0.5\n"
    "vals{k=\"g\"} -1.5e-07\n"
    "vals{k=\"h\"} 1.073741824e+09\n";

Gathered GatherFixture() {
  auto reg = RegistryOf(EmitFixture);
  auto g = reg->Gather();
  // gtest's ASSERT macros need a void function, so a gathering failure is thrown instead. The
  // Gathered outlives its registry, which is destroyed on return.
  if (!g) throw std::runtime_error(g.error().Text());
  return std::move(*g);
}

TEST(EncodeText, WritesTheExpositionFormat) {
  EXPECT_EQ(EncodeToString(GatherFixture(), Format::kText), kFixtureText);
}

// Records bigger than a buffer chunk, escaped and not, pass whole.
TEST(EncodeText, WritesLabelValuesLargerThanAChunk) {
  const std::string plain(3 * ChunkWriter::kChunk, 'x');
  // Every quote doubles when escaped, so this value grows to 2 * kChunk + 14 bytes of output,
  // while the plain one passes through at 3 * kChunk.
  const std::string quotes(ChunkWriter::kChunk + 7, '"');
  Desc d = NewDesc("", "", "big", "h", {"v"});
  auto reg = RegistryOf([&](MetricSink& s) {
    s.Gauge(d, 1, {plain});
    s.Gauge(d, 2, {quotes});
  });
  std::string escaped;
  for (size_t i = 0; i < quotes.size(); ++i) escaped += "\\\"";
  // The quote character (0x22) sorts before x (0x78), so the sample emitted second comes first.
  EXPECT_EQ(testing::GatherText(*reg),
            "# HELP big h\n# TYPE big gauge\nbig{v=\"" + escaped +
                "\"} 2\nbig{v=\"" + plain + "\"} 1\n");
}

// The reference: the same families built with libprotobuf's own classes.
std::vector<pb::MetricFamily> ExpectedMessages(const Gathered& g) {
  std::vector<pb::MetricFamily> out;
  for (const auto& f : g.families()) {
    auto& mf = out.emplace_back();
    mf.set_name(std::string(f.name));
    mf.set_help(std::string(f.help));
    // The cast works only while MetricType uses the same numbers as the protobuf enum.
    mf.set_type(static_cast<pb::MetricType>(f.type));
    for (const auto& s : g.samples(f)) {
      auto* m = mf.add_metric();
      for (size_t k = 0; k < g.label_count(s); ++k) {
        auto* lp = m->add_label();
        lp->set_name(std::string(g.label_name(s, k)));
        lp->set_value(std::string(g.label_value(s, k)));
      }
      if (f.type == MetricType::kGauge) m->mutable_gauge()->set_value(s.value);
      if (f.type == MetricType::kCounter)
        m->mutable_counter()->set_value(s.value);
      if (f.type == MetricType::kUntyped)
        m->mutable_untyped()->set_value(s.value);
    }
  }
  return out;
}

std::vector<pb::MetricFamily> DecodeDelimited(const std::string& bytes) {
  google::protobuf::io::ArrayInputStream in(bytes.data(),
                                            static_cast<int>(bytes.size()));
  std::vector<pb::MetricFamily> out;
  while (true) {
    pb::MetricFamily mf;
    // Set only when the stream ends between two messages; a cut or damaged message leaves it false
    // and fails the test.
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in,
                                                                  &clean_eof)) {
      if (!clean_eof) ADD_FAILURE() << "undecodable delimited stream";
      break;
    }
    out.push_back(std::move(mf));
  }
  return out;
}

// The text exposition of decoded messages, written independently of the
// encoder.
std::string TextOf(const std::vector<pb::MetricFamily>& families) {
  auto escape = [](const std::string& s, bool quotes) {
    std::string out;
    for (char c : s) {
      if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '"' && quotes)
        out += "\\\"";
      else
        out += c;
    }
    return out;
  };
  auto number = [](double v) {
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v > 0 ? "+Inf" : "-Inf");
    // Negative zero compares equal to 0 as well, so -0.0 prints without its sign, as kFixtureText
    // expects for label d.
    if (v == 0) return std::string("0");
    // The fewest significant digits that read back; %e form when the exponent
    // is below -4 or at least 6, as Go chooses.
    char buf[64];
    // Seventeen significant digits are enough to read any double back, so the search ends with a
    // match. For 0.5 one digit does (5e-01); 1073741824 takes ten (1.073741824e+09).
    int prec = 1;
    for (; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    int exp = std::atoi(std::strchr(buf, 'e') + 1);
    if (exp < -4 || exp >= 6) return std::string(buf);
    // The digits after the point are prec - 1 - exp: -3.25 has prec 3 and exp 0, giving 2, and 0.5
    // has prec 1 and exp -1, giving 1. A whole number such as 200 (prec 1, exp 2) would go
    // negative, hence the floor at 0.
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, prec - 1 - exp), v);
    return std::string(buf);
  };
  const char* types[] = {"counter", "gauge", "summary", "untyped"};
  std::string out;
  for (const auto& mf : families) {
    out += "# HELP " + mf.name() + " " + escape(mf.help(), false) + "\n";
    out += "# TYPE " + mf.name() + " " + types[mf.type()] + "\n";
    for (const auto& m : mf.metric()) {
      out += mf.name();
      for (int i = 0; i < m.label_size(); ++i) {
        out += (i == 0 ? "{" : ",") + m.label(i).name() + "=\"" +
               escape(m.label(i).value(), true) + "\"";
      }
      if (m.label_size() > 0) out += "}";
      double v = m.has_gauge()     ? m.gauge().value()
                 : m.has_counter() ? m.counter().value()
                                   : m.untyped().value();
      out += ' ';
      out += number(v);
      out += '\n';
    }
  }
  return out;
}

TEST(EncodeProto, DelimitedIsWhatLibprotobufWrites) {
  Gathered g = GatherFixture();
  std::string got = EncodeToString(g, Format::kProtoDelimited);
  std::string want;
  {
    google::protobuf::io::StringOutputStream out(&want);
    for (const auto& mf : ExpectedMessages(g)) {
      ASSERT_TRUE(
          google::protobuf::util::SerializeDelimitedToZeroCopyStream(mf, &out));
    }
  }
  EXPECT_EQ(got, want);

  auto decoded = DecodeDelimited(got);
  // Families come in name order: esc, requests_total, temp, vals. So index 0 is esc, whose empty
  // label value sorts first, and index 2 is temp, the one without help.
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(TextOf(decoded), kFixtureText);
  // Fields the Go client writes too: help even when empty, label values even
  // when empty.
  EXPECT_TRUE(decoded[2].has_help());
  EXPECT_TRUE(decoded[0].metric(0).label(0).has_value());
  EXPECT_EQ(decoded[0].metric(0).label(0).value(), "");
}

// Protobuf lengths are varints with 7 bits per byte, so anything from 128 up needs more than one.
// The help (200) takes two bytes, each label value (about 300000) three, and the whole family,
// some 90 MB, four.
TEST(EncodeProto, LongFieldsNeedMultiByteLengths) {
  const std::string value(300000, 'u');
  const std::string help(200, 'h');
  Desc d = NewDesc("", "", "long", help, {"v"});
  auto reg = RegistryOf([&](MetricSink& s) {
    for (int i = 0; i < 300; ++i) s.Gauge(d, i, {value + std::to_string(i)});
  });
  auto g = reg->Gather();
  ASSERT_TRUE(g);
  auto decoded = DecodeDelimited(EncodeToString(*g, Format::kProtoDelimited));
  ASSERT_EQ(decoded.size(), 1u);
  ASSERT_EQ(decoded[0].metric_size(), 300);
  EXPECT_EQ(decoded[0].help(), help);
  // Samples sort by label text, not by number: among 0 to 299 the string 99 comes last.
  EXPECT_EQ(decoded[0].metric(299).label(0).value(), value + "99");
}

TEST(EncodeProto, TextFormsParseBackToTheSameFamilies) {
  Gathered g = GatherFixture();
  auto want = ExpectedMessages(g);

  std::string text = EncodeToString(g, Format::kProtoText);
  std::vector<std::string> blocks;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\n\n", pos);
    ASSERT_NE(end, std::string::npos) << "each family ends with a blank line";
    blocks.push_back(text.substr(pos, end + 1 - pos));
    pos = end + 2;
  }
  std::string compact = EncodeToString(g, Format::kProtoCompact);
  std::vector<std::string> lines;
  std::istringstream in(compact);
  // The compact form has one family per line, so the newline in the esc help must be written
  // escaped or the count below is off.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline also accepts a last line without a newline, so the ending is checked separately.
  EXPECT_EQ(compact.back(), '\n');

  ASSERT_EQ(blocks.size(), want.size());
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name());
    for (const std::string& form : {blocks[i], lines[i]}) {
      pb::MetricFamily parsed;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(form, &parsed))
          << form;
      // Serialized bytes are compared because NaN never equals itself as a value, and because
      // bytes tell a present empty field from an absent one.
      EXPECT_EQ(parsed.SerializeAsString(), want[i].SerializeAsString())
          << form;
    }
  }
  // UTF-8 stays readable rather than octal-escaped.
  EXPECT_NE(text.find("\xc3\xa9"), std::string::npos);
}

// Takes `limit` bytes, then fails every write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  Result<void> Write(std::string_view bytes) override {
    ++calls;
    // Counted before this call can set failed, so the write that fails first is not included.
    if (failed) ++calls_after_failure;
    // A write that would cross the limit is refused whole, so taken holds only complete writes.
    if (taken.size() + bytes.size() > limit_) {
      failed = true;
      return Failure("connection reset");
    }
    taken.append(bytes);
    return {};
  }
  std::string taken;
  int calls = 0;
  int calls_after_failure = 0;
  bool failed = false;

 private:
  size_t limit_;
};

TEST(Encode, StopsAtTheFirstFailedWrite) {
  std::vector<Desc> descs;
  for (int f = 0; f < 200; ++f)
    descs.push_back(NewDesc("", "", std::string("m").append(std::to_string(f)),
                            "h", {"v"}));
  auto reg = RegistryOf([&](MetricSink& s) {
    for (const auto& d : descs) {
      for (int i = 0; i < 100; ++i) s.Gauge(d, i, {std::to_string(i)});
    }
  });
  auto g = reg->Gather();
  ASSERT_TRUE(g);
  for (Format f : {Format::kText, Format::kProtoDelimited, Format::kProtoText,
                   Format::kProtoCompact}) {
    SCOPED_TRACE(static_cast<int>(f));
    const std::string whole = EncodeToString(*g, f);
    // More than three chunks of output against a sink that takes two leaves data unsent when the
    // write fails; otherwise a needless later write might not show up.
    ASSERT_GT(whole.size(), 3 * ChunkWriter::kChunk);
    FailingSink sink(2 * ChunkWriter::kChunk);
    auto r = Encode(*g, f, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "connection reset");
    EXPECT_EQ(sink.calls_after_failure, 0);
    // What went out is a prefix of the whole answer.
    EXPECT_FALSE(sink.taken.empty());
    EXPECT_EQ(whole.compare(0, sink.taken.size(), sink.taken), 0);
  }
}

}  // namespace
}  // namespace quorvane::exposition
