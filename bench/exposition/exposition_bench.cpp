// Gathering and encoding a scrape the size of 10,000 logical volumes: 53 gauges
// each, one 38-character UUID label, 530,000 samples. One item is one sample.

#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "exposition/byte_sink.h"
#include "exposition/compress.h"
#include "exposition/encode.h"
#include "exposition/handler.h"
#include "exposition/registry.h"

namespace quorvane::exposition {
namespace {

// Report() computes the item count from these two constants, so LvShape has to emit exactly one
// sample per series and name.
constexpr int kSeries = 10000;
constexpr int kNames = 53;

// Makes all descriptors and UUIDs in the constructor, so that Collect spends its time on emitting
// and not on building text.
class LvShape final : public Collector {
 public:
  LvShape() {
    for (int n = 0; n < kNames; ++n) {
      descs_.push_back(NewDesc(
          "lv", "", "lv_attribute_" + std::to_string(n) + "_bytes",
          "Attribute " + std::to_string(n) + " of the LV", {"lv_uuid"}));
    }
    // A fixed seed gives the same UUIDs on every run, which keeps the encoded and compressed sizes
    // comparable between runs.
    std::mt19937 rng(1);
    const char alnum[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int s = 0; s < kSeries; ++s) {
      std::string uuid;
      // 6 + 5 * 4 + 6 = 32 characters and six dashes make 38. The modulus 62 leaves out the NUL
      // that ends alnum.
      for (int group : {6, 4, 4, 4, 4, 4, 6}) {
        if (!uuid.empty()) uuid += '-';
        for (int k = 0; k < group; ++k) uuid += alnum[rng() % 62];
      }
      uuids_.push_back(uuid);  // 38 characters
    }
  }
  // Announces no descriptors: the registry first meets them with the samples from Collect.
  void Describe(std::vector<const Desc*>&) const override {}
  void Collect(MetricSink& sink) const override {
    for (int s = 0; s < kSeries; ++s) {
      std::string_view uuid = uuids_[s];
      // Every seventh name is 0 in all series. The largest value is 10,000 * 4194304 * 6 =
      // 251,658,240,000, beyond 32 bits, hence the LL.
      for (int n = 0; n < kNames; ++n) {
        // Mostly sizes, as LVM reports them.
        double v = static_cast<double>((s + 1) * 4194304LL * (n % 7));
        sink.Gauge(descs_[n], v, {uuid});
      }
    }
  }

 private:
  std::vector<Desc> descs_;
  std::vector<std::string> uuids_;
};

// Built on first use and never freed, so all benchmarks share one collector. A throw leaves the
// static unset, and the next call would try again.
const Registry& Reg() {
  static Registry* reg = [] {
    auto* r = new Registry;
    if (!r->Register(std::make_shared<LvShape>()))
      throw std::logic_error("register");
    return r;
  }();
  return *reg;
}

// Keeps one gathered result for the encoding benchmarks. They call it before their loops, so
// gathering is not in their times.
const Gathered& Once() {
  static Gathered* g = [] {
    auto r = Reg().Gather();
    if (!r) throw std::logic_error(r.error().Text());
    return new Gathered(std::move(*r));
  }();
  return *g;
}

// To be called after the loop, when iterations() is the number of rounds run. The bytes are those
// of a single round, as each round encodes the same content.
void Report(benchmark::State& state, size_t bytes) {
  const int64_t samples = static_cast<int64_t>(kSeries) * kNames;
  state.SetItemsProcessed(state.iterations() * samples);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["bytes_out"] = static_cast<double>(bytes);
}

void BM_GatherWithChecks(benchmark::State& state) {
  size_t samples = 0;
  for (auto _ : state) {
    auto g = Reg().Gather();
    if (!g) state.SkipWithError(g.error().Text().c_str());
    samples = g->sample_count();
    benchmark::DoNotOptimize(samples);
  }
  // Nothing is encoded here, so there are no bytes to report.
  Report(state, 0);
  state.counters["samples"] = static_cast<double>(samples);
}

void BM_Encode(benchmark::State& state, Format format) {
  const Gathered& g = Once();
  size_t bytes = 0;
  // One body string for all rounds: this measures the encoder, not the page
  // faults of a fresh 50 MB buffer (BM_ServeMetrics has those).
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer in the usual libraries, so later rounds write into memory that is
    // already there.
    out.clear();
    StringSink sink(out);
    if (!Encode(g, format, sink)) state.SkipWithError("encode failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, bytes);
}

void BM_EncodeCompressed(benchmark::State& state, Encoding encoding) {
  const Gathered& g = Once();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    StringSink sink(out);
    auto comp = NewCompressor(encoding, sink);
    // The order matters: comp is checked before it is opened, first the result and then the
    // pointer in it. Finish has to come before out.size() is read, since a compressor may hold
    // back data and its trailer until then.
    if (!comp || !Encode(g, Format::kText, **comp) || !(*comp)->Finish()) {
      state.SkipWithError("compressed encoding failed");
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, bytes);
}

// A whole scrape as the handler serves it: gather, negotiate, encode.
void BM_ServeMetrics(benchmark::State& state, const char* accept_encoding) {
  size_t bytes = 0;
  for (auto _ : state) {
    MetricsRequest req;
    // An empty argument leaves the field at its default instead of setting an empty header value.
    if (*accept_encoding != '\0') req.accept_encoding = accept_encoding;
    MetricsAnswer a = ServeMetrics(Reg(), req);
    bytes = a.body.size();
    benchmark::DoNotOptimize(a.body.data());
  }
  Report(state, bytes);
}

// The streaming form: body chunks go to the connection as they are encoded.
class Discard final : public ByteSink {
 public:
  // Counts the bytes and drops them, so no whole body is collected on the receiving side.
  Result<void> Write(std::string_view bytes) override {
    total += bytes.size();
    return {};
  }
  size_t total = 0;
};

void BM_PrepareAndStream(benchmark::State& state, const char* accept_encoding) {
  size_t bytes = 0;
  for (auto _ : state) {
    MetricsRequest req;
    if (*accept_encoding != '\0') req.accept_encoding = accept_encoding;
    PreparedAnswer p = PrepareMetrics(Reg(), req);
    // New each round, so total is the size of one body. Preparing and writing are both timed.
    Discard out;
    if (!p.WriteBody(out)) state.SkipWithError("write failed");
    bytes = out.total;
  }
  Report(state, bytes);
}

BENCHMARK(BM_GatherWithChecks)->Unit(benchmark::kMillisecond);
// The second argument only names the case (BM_Encode/text); what follows is passed to the function
// after state.
BENCHMARK_CAPTURE(BM_Encode, text, Format::kText)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, proto_delimited, Format::kProtoDelimited)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeCompressed, text_gzip, Encoding::kGzip)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeCompressed, text_zstd, Encoding::kZstd)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeMetrics, text, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ServeMetrics, text_zstd, "zstd")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrepareAndStream, text, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrepareAndStream, text_zstd, "zstd")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::exposition
