/*
 * Checks that the compressors give back every byte they were given and hold on to a sink's
 * failure. Each round trip asks NewCompressor for an encoding over a StringSink, feeds the input
 * to Write in fixed pieces, calls Finish once, and unpacks the collected output with the test
 * decoders. The failure test swaps in a sink that refuses writes, and counts its calls to see that
 * a failed compressor stays quiet.
 */
#include "exposition/compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_util.h"

namespace quorvane::exposition {
namespace {

using testing::Gunzip;
using testing::Unzstd;

// Text like an exposition: repetitive, with random UUIDs in it.
std::string ExpositionLike(size_t lines) {
  // The fixed seed gives the same text on every run, so a failure can be repeated. A line takes at
  // least 69 bytes, so 20000 lines always cover the 1 MiB cut taken below.
  std::mt19937 rng(7);
  const char alnum[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += "lv_lv_size_bytes{lv_uuid=\"";
    for (int k = 0; k < 38; ++k) out += alnum[rng() % 62];
    out += "\"} " + std::to_string(rng()) + "\n";
  }
  return out;
}

std::string Decompress(Encoding e, const std::string& data) {
  return e == Encoding::kGzip ? Gunzip(data) : Unzstd(data);
}

TEST(Compressor, RoundTrips) {
  const std::string big = ExpositionLike(50000);
  const std::string mib = ExpositionLike(20000).substr(0, size_t{1} << 20);
  ASSERT_EQ(mib.size(), size_t{1} << 20);
  std::string large;
  while (large.size() < (size_t{8} << 20)) large += big;
  struct Case {
    std::string name;
    std::string input;
    size_t piece;  // written in pieces of this size
  };
  const Case cases[] = {
      {"Empty", "", 1},
      {"Small", "hello\n", 100},
      {"ByteByByte", ExpositionLike(20), 1},
      {"OddPieces", big, 4099},
      {"OnePiece", big, big.size()},
      {"OneMiBWhole", mib, mib.size()},
      {"OneMiBInChunks", mib, 65536},
      // Far beyond any buffer of either library.
      {"LargeInChunks", large, 65536},
      {"LargeWhole", large, large.size()},
  };
  for (Encoding e : {Encoding::kGzip, Encoding::kZstd}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(EncodingName(e)) + " " + c.name);
      std::string out;
      StringSink sink(out);
      auto made = NewCompressor(e, sink);
      ASSERT_TRUE(made) << made.error().Text();
      auto& comp = **made;
      // For empty input this loop never runs, so Finish alone has to produce a complete stream,
      // magic number included.
      for (size_t pos = 0; pos < c.input.size(); pos += c.piece) {
        ASSERT_TRUE(comp.Write(std::string_view(c.input).substr(pos, c.piece)));
      }
      ASSERT_TRUE(comp.Finish());
      // The stream's own magic number, then the same bytes back.
      if (e == Encoding::kGzip) {
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.substr(0, 2), "\x1f\x8b");
      } else {
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(out.substr(0, 4), "\x28\xb5\x2f\xfd");
      }
      EXPECT_EQ(Decompress(e, out), c.input);
      // Short inputs are exempt, because the stream's own framing can outweigh what compression
      // saves.
      if (c.input.size() > 100000) {
        EXPECT_LT(out.size(), c.input.size() / 2);
      }
    }
  }
}

class BrokenSink final : public ByteSink {
 public:
  Result<void> Write(std::string_view) override {
    ++calls;
    return Failure("broken pipe");
  }
  int calls = 0;
};

TEST(Compressor, ReportsAndKeepsTheSinksFailure) {
  const std::string big = ExpositionLike(20000);
  for (Encoding e : {Encoding::kGzip, Encoding::kZstd}) {
    SCOPED_TRACE(EncodingName(e));
    BrokenSink sink;
    auto made = NewCompressor(e, sink);
    ASSERT_TRUE(made);
    auto& comp = **made;
    Result<void> r;
    for (size_t pos = 0; pos < big.size() && r; pos += 65536) {
      r = comp.Write(std::string_view(big).substr(pos, 65536));
    }
    // The compressor may hold output back, so the sink's failure can first show up in Finish.
    if (r) r = comp.Finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "broken pipe");
    const int calls = sink.calls;
    // Once failed, it stays failed and does not write again.
    EXPECT_FALSE(comp.Write("more"));
    EXPECT_FALSE(comp.Finish());
    EXPECT_EQ(sink.calls, calls);
  }
}

TEST(Compressor, IdentityHasNone) {
  std::string out;
  StringSink sink(out);
  // Asking for no encoding gives a failed result, not a compressor that passes bytes through.
  EXPECT_FALSE(NewCompressor(Encoding::kIdentity, sink));
}

}  // namespace
}  // namespace quorvane::exposition
