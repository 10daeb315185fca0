/*
 * Checks the metrics endpoint's answers without a server, both whole and streamed. A test builds a
 * registry around an emitter function, fills a MetricsRequest and calls either ServeMetrics, which
 * returns status, headers and full body, or PrepareMetrics, whose status and headers can be read
 * before WriteBody sends the body to a sink. Bodies are unpacked if needed and compared with
 * EncodeToString on a separate Gather of the same registry, so the emitters must give the same
 * samples every time. Other tests cover gathering errors, HEAD requests and a sink that fails
 * partway.
 */
#include "exposition/handler.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "exposition/encode.h"
#include "metrics.pb.h"
#include "test_util.h"

namespace quorvane::exposition {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using testing::Gunzip;
using testing::RegistryOf;
using testing::Unzstd;

const std::string kText =
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
const std::string kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";

// The name parts are joined with an underscore, so this one is exported as lv_lv_size_bytes.
const Desc kLv = NewDesc("lv", "", "lv_size_bytes", "Size of LV", {"lv_uuid"});
const Desc kSeg =
    NewDesc("pvseg", "", "pvseg_start", "Start", {"pv_uuid", "lv_uuid"});

void EmitSome(MetricSink& s) {
  for (int i = 0; i < 500; ++i)
    s.Gauge(kLv, i * 1048576.0, {"uuid-" + std::to_string(i)});
}

struct ServeCase {
  std::string name;
  std::string method;
  // An unset optional leaves the request field untouched, which stands for a missing header.
  std::optional<std::string> accept;
  std::optional<std::string> accept_encoding;
  Headers want_headers;
  Format want_format;
};
// Test names carry the case name; this keeps gtest from printing the bytes.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ServeMetricsTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeMetricsTest, Answers) {
  const auto& c = GetParam();
  auto reg = RegistryOf(EmitSome);
  MetricsRequest req;
  req.method = c.method;
  if (c.accept) req.accept = *c.accept;
  if (c.accept_encoding) req.accept_encoding = *c.accept_encoding;

  MetricsAnswer a = ServeMetrics(*reg, req);
  EXPECT_EQ(a.status, 200);
  // The whole list is compared, so order counts and an extra header fails the case.
  EXPECT_EQ(a.headers, c.want_headers);
  // HEAD carries the same headers as GET, Content-Encoding included, but has no body to unpack.
  if (c.method == "HEAD") {
    EXPECT_EQ(a.body, "");
    return;
  }
  std::string body = a.body;
  auto enc = a.Header("content-encoding");
  if (enc == "gzip") body = Gunzip(body);
  if (enc == "zstd") body = Unzstd(body);
  EXPECT_EQ(body, EncodeToString(*reg->Gather(), c.want_format));
}

// The cases fix the negotiation rules: gzip wins over zstd at equal weight, and a higher q for
// zstd reverses that. A bare * or gzip;q=0 gives an uncompressed body. A request for OpenMetrics
// is answered with the plain text format, and POST is answered like GET.
const ServeCase kServeCases[] = {
    {"NoHeaders", "GET", {}, {}, {{"Content-Type", kText}}, Format::kText},
    {"Gzip",
     "GET",
     {},
     "gzip",
     {{"Content-Type", kText}, {"Content-Encoding", "gzip"}},
     Format::kText},
    {"GzipZstdEqual",
     "GET",
     {},
     "gzip, zstd",
     {{"Content-Type", kText}, {"Content-Encoding", "gzip"}},
     Format::kText},
    {"ZstdPreferred",
     "GET",
     {},
     "zstd;q=1.0, gzip;q=0.5",
     {{"Content-Type", kText}, {"Content-Encoding", "zstd"}},
     Format::kText},
    {"OnlyWildcard", "GET", {}, "*", {{"Content-Type", kText}}, Format::kText},
    {"GzipRefused",
     "GET",
     {},
     "gzip;q=0",
     {{"Content-Type", kText}},
     Format::kText},
    {"OpenMetricsAsked",
     "GET",
     "application/openmetrics-text",
     {},
     {{"Content-Type", kText}},
     Format::kText},
    {"ProtobufZstd",
     "GET",
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
     "encoding=delimited",
     "zstd",
     {{"Content-Type", kDelimited}, {"Content-Encoding", "zstd"}},
     Format::kProtoDelimited},
    {"Post", "POST", {}, {}, {{"Content-Type", kText}}, Format::kText},
    {"HeadKeepsHeaders",
     "HEAD",
     {},
     "gzip",
     {{"Content-Type", kText}, {"Content-Encoding", "gzip"}},
     Format::kText},
};

// gtest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Handler, ServeMetricsTest,
                         ::testing::ValuesIn(kServeCases),
                         [](const auto& info) { return info.param.name; });

TEST(ServeMetrics, ProtobufAnswerDecodes) {
  auto reg = RegistryOf(EmitSome);
  MetricsRequest req;
  std::string accept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited";
  req.accept = accept;
  MetricsAnswer a = ServeMetrics(*reg, req);
  google::protobuf::io::ArrayInputStream in(a.body.data(),
                                            static_cast<int>(a.body.size()));
  io::prometheus::client::MetricFamily mf;
  bool eof = false;
  ASSERT_TRUE(
      google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, &eof));
  EXPECT_EQ(mf.name(), "lv_lv_size_bytes");
  ASSERT_EQ(mf.metric_size(), 500);
  // Samples are ordered by label text, so uuid-10 follows uuid-1 and stands before uuid-2; its
  // value is the one emitted for i = 10.
  EXPECT_EQ(mf.metric(0).label(0).value(), "uuid-0");
  EXPECT_EQ(mf.metric(1).label(0).value(), "uuid-1");
  EXPECT_EQ(mf.metric(2).label(0).value(), "uuid-10");
  EXPECT_EQ(mf.metric(2).gauge().value(), 10 * 1048576.0);
  // The second read must fail with eof set, which shows that the body holds exactly one family and
  // no stray bytes.
  EXPECT_FALSE(
      google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &in, &eof));
  EXPECT_TRUE(eof);
}

// A gathering error answers 500 in plain text, never compressed and without any
// of the samples that were gathered before the error.
TEST(ServeMetrics, GatheringErrorAnswers500) {
  struct Case {
    std::string name;
    std::function<void(MetricSink&)> collect;
    std::string error;
  };
  const Case cases[] = {
      {"CollectorReported",
       [](MetricSink& s) {
         // Samples go out before the error, so any that leaked into the answer would show up in
         // the body.
         EmitSome(s);
         s.ReportError(Failure("reading lvm report: exit status 5"));
       },
       "reading lvm report: exit status 5"},
      {"DuplicateSegment",
       [](MetricSink& s) {
         // The same label values twice make a duplicate. The message lists labels by name, lv_uuid
         // before pv_uuid, although kSeg declares them the other way round.
         s.Gauge(kSeg, 1, {"p", ""});
         s.Gauge(kSeg, 1, {"p", ""});
       },
       "collected metric \"pvseg_pvseg_start\" { label:{name:\"lv_uuid\" "
       "value:\"\"} "
       "label:{name:\"pv_uuid\" value:\"p\"} gauge:{value:1} } was collected "
       "before "
       "with the same name and label values"},
  };
  for (const auto& c : cases) {
    // HEAD has to gather as well, otherwise it could not answer 500 here.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + " " + method);
      auto reg = RegistryOf(c.collect);
      MetricsRequest req;
      req.method = method;
      req.accept_encoding = "gzip";
      MetricsAnswer a = ServeMetrics(*reg, req);
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.headers,
                (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                         {"X-Content-Type-Options", "nosniff"}}));
      EXPECT_EQ(a.body,
                std::string(method) == "HEAD"
                    ? ""
                    : "An error has occurred while serving metrics:\n\n" +
                          c.error + "\n");
    }
  }
}

// Records every write; fails from the `fail_at`-th on.
class ChunkSink final : public ByteSink {
 public:
  explicit ChunkSink(int fail_at = -1) : fail_at_(fail_at) {}
  Result<void> Write(std::string_view bytes) override {
    // A refused write is not stored, so the count stays at fail_at and each later write is refused
    // too. With fail_at 2 the first two writes pass and the third fails; a negative value never
    // fails.
    if (fail_at_ >= 0 && static_cast<int>(chunks.size()) >= fail_at_) {
      ++refused;
      return Failure("write: broken pipe");
    }
    chunks.emplace_back(bytes);
    return {};
  }
  std::string All() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
  std::vector<std::string> chunks;
  int refused = 0;

 private:
  int fail_at_;
};

void EmitMany(MetricSink& s) {
  for (int i = 0; i < 20000; ++i)
    s.Gauge(kLv, i, {"uuid-" + std::to_string(i)});
}

// The streamed body is the whole body, in bounded chunks, compressed or not.
TEST(PrepareMetrics, StreamsTheBodyInChunks) {
  auto reg = RegistryOf(EmitMany);
  const std::string text = EncodeToString(*reg->Gather(), Format::kText);
  for (const char* enc : {"", "gzip", "zstd"}) {
    SCOPED_TRACE(enc);
    MetricsRequest req;
    if (*enc != '\0') req.accept_encoding = enc;
    PreparedAnswer p = PrepareMetrics(*reg, req);
    EXPECT_EQ(p.status(), 200);
    ChunkSink sink;
    ASSERT_TRUE(p.WriteBody(sink));
    // With a single chunk the size limit below would prove little about streaming.
    ASSERT_GT(sink.chunks.size(), 1u);
    for (const auto& c : sink.chunks) EXPECT_LE(c.size(), ChunkWriter::kChunk);
    std::string body = sink.All();
    if (std::string(enc) == "gzip") body = Gunzip(body);
    if (std::string(enc) == "zstd") body = Unzstd(body);
    EXPECT_EQ(body, text);
    // Both paths must give the same bytes, so compressed output may not depend on which path ran.
    EXPECT_EQ(ServeMetrics(*reg, req).body, sink.All());
  }
}

// `lines` samples whose text exposition is `size` bytes long, padded in the
// last sample's label (0 = no padding).
std::unique_ptr<Registry> RegistryOfSize(int lines, size_t size) {
  auto make = [lines](size_t pad) {
    // Captured by value, because the collector runs on Gather, when this call's locals are gone.
    return RegistryOf([lines, pad](MetricSink& s) {
      for (int i = 0; i < lines; ++i) {
        std::string uuid = "uuid-" + std::to_string(i);
        if (i == lines - 1) uuid.append(pad, 'x');
        s.Gauge(kLv, i, {uuid});
      }
    });
  };
  if (size == 0) return make(0);
  // The unpadded text is measured first and the rest is filled with x, one byte each since x needs
  // no escaping. For 20000 lines the bare text is about 878,000 bytes, so reaching 1 MiB
  // (1,048,576) takes a pad of about 171,000.
  const size_t bare = EncodeToString(*make(0)->Gather(), Format::kText).size();
  // Checked first because size - bare is unsigned and would wrap to a huge pad.
  if (bare > size) throw std::runtime_error("too many lines for the size");
  return make(size - bare);
}

// gzip through the whole and the streamed answer reads back with zlib's
// decoder as the plain text, at the sizes around the HTTP layer's limits.
TEST(PrepareMetrics, GzipReadsBackWholeAndStreamed) {
  struct Case {
    std::string name;
    std::unique_ptr<Registry> reg;
    size_t want_size;  // of the text; 0 = not checked
  };
  Case cases[] = {
      {"Empty", RegistryOf([](MetricSink&) {}), 0},
      {"Small", RegistryOf(EmitSome), 0},
      {"ExactlyOneMiB", RegistryOfSize(20000, size_t{1} << 20),
       size_t{1} << 20},
      {"Large", RegistryOfSize(300000, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = EncodeToString(*c.reg->Gather(), Format::kText);
    if (c.want_size != 0) {
      ASSERT_EQ(text.size(), c.want_size);
    }
    MetricsRequest req;
    req.accept_encoding = "gzip";

    MetricsAnswer whole = ServeMetrics(*c.reg, req);
    EXPECT_EQ(whole.status, 200);
    // Even the empty registry is answered with gzip, so its body has to be a valid stream that
    // unpacks to nothing.
    EXPECT_EQ(whole.Header("content-encoding"), "gzip");
    EXPECT_EQ(Gunzip(whole.body), text);

    PreparedAnswer p = PrepareMetrics(*c.reg, req);
    EXPECT_EQ(p.Header("content-encoding"), "gzip");
    ChunkSink sink;
    ASSERT_TRUE(p.WriteBody(sink));
    EXPECT_EQ(Gunzip(sink.All()), text);
    // Strictly greater, so the case of exactly 1 MiB is left out and only Large is held to more
    // than one chunk and a fourfold reduction.
    if (text.size() > (size_t{1} << 20)) {
      EXPECT_GT(sink.chunks.size(), 1u);
      EXPECT_LT(sink.All().size(), text.size() / 4);
    }
  }
}

// A connection that fails mid-answer stops the body there, compressed or not.
TEST(PrepareMetrics, StopsAtAFailedWrite) {
  auto reg = RegistryOf(EmitMany);
  const std::string text = EncodeToString(*reg->Gather(), Format::kText);
  for (const char* enc : {"", "gzip"}) {
    SCOPED_TRACE(enc);
    MetricsRequest req;
    if (*enc != '\0') req.accept_encoding = enc;
    PreparedAnswer p = PrepareMetrics(*reg, req);
    // The answer has to need more than two writes, compressed too, or the failure never happens
    // and the next assertion fails.
    ChunkSink sink(/*fail_at=*/2);
    auto r = p.WriteBody(sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "write: broken pipe");
    ASSERT_EQ(sink.chunks.size(), 2u);
    EXPECT_EQ(sink.refused, 1) << "nothing is written after the failure";
    // Only the uncompressed body can be compared with the text directly, as a prefix of it.
    if (*enc == '\0') {
      EXPECT_EQ(text.compare(0, sink.All().size(), sink.All()), 0);
    }
  }
}

TEST(PrepareMetrics, ErrorAndHeadBodies) {
  auto failing =
      RegistryOf([](MetricSink& s) { s.ReportError(Failure("no lvm")); });
  auto fine = RegistryOf(EmitSome);
  struct Case {
    std::string name;
    // Not owned: failing and fine above keep the registries alive for the whole test.
    const Registry* reg;
    std::string method;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"ErrorGet", failing.get(), "GET", 500,
       "An error has occurred while serving metrics:\n\nno lvm\n"},
      {"ErrorHead", failing.get(), "HEAD", 500, ""},
      {"Head", fine.get(), "HEAD", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsRequest req;
    req.method = c.method;
    PreparedAnswer p = PrepareMetrics(*c.reg, req);
    EXPECT_EQ(p.status(), c.status);
    ChunkSink sink;
    // WriteBody reports on the writing, not on the status: a 500 answer or an empty HEAD body
    // still counts as success.
    EXPECT_TRUE(p.WriteBody(sink));
    EXPECT_EQ(sink.All(), c.body);
  }
}

TEST(MetricsAnswer, HeaderLookupIgnoresCase) {
  // PlainTextError adds the newline after the message itself.
  MetricsAnswer a = PlainTextError(404, "nope");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "nope\n");
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("X-CONTENT-TYPE-OPTIONS"), "nosniff");
  EXPECT_EQ(a.Header("Content-Encoding"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::exposition
