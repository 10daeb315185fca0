/*
 * Checks that readers of one set of samples share a single encoding per form, a form being a
 * format plus a content encoding. An encoder callback writes bytes into a ByteSink, and each
 * reader's own sink receives them as reference-counted chunks through WriteShared. KeepSink stores
 * those chunks, so the tests can compare pointers as well as text. One test goes through
 * PrepareMetrics as a request would. The other two call SharedEncodings::WriteBody directly, with
 * encoders that stall, fail or throw on purpose.
 */
#include "exposition/shared_encoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "exposition/handler.h"
#include "test_util.h"

namespace quorvane::exposition {
namespace {

using Chunk = std::shared_ptr<const std::string>;

const Desc kLv = NewDesc("lv", "", "lv_size_bytes", "Size of LV", {"lv_uuid"});

// Several shared chunks' worth of text.
void EmitMany(MetricSink& s) {
  // Sample i = 2 has the value 8192 and the label uuid-2. The count has to keep the plain text
  // above two chunks, which the first test asserts.
  for (int i = 0; i < 30000; ++i)
    s.Gauge(kLv, i * 4096.0, {"uuid-" + std::to_string(i)});
}

// Keeps what it is given, telling shared chunks from copied bytes. With
// `hold`, its first write waits until the hold is released.
struct KeepSink final : ByteSink {
  std::vector<Chunk> shared;
  std::string copied;
  // The three hold pointers are set together: WriteShared tests only hold_mu before it uses the
  // other two. The flag behind held is read and changed under that mutex.
  std::mutex* hold_mu = nullptr;
  std::condition_variable* hold_cv = nullptr;
  bool* held = nullptr;
  // The index counts chunks already kept, so 1 accepts the first chunk and refuses the second. A
  // refused chunk is not stored, so a retry would be refused as well.
  std::optional<int> fail_at;  // refuses the shared write of that index

  Result<void> Write(std::string_view bytes) override {
    copied.append(bytes);
    return {};
  }
  Result<void> WriteShared(Chunk bytes) override {
    // Waiting comes before the push, so shared stays empty for as long as the hold lasts. Once the
    // flag is cleared, later writes pass without blocking.
    if (hold_mu) {
      std::unique_lock lock(*hold_mu);
      hold_cv->wait(lock, [&] { return !*held; });
    }
    if (fail_at && static_cast<int>(shared.size()) == *fail_at) {
      return Failure("write: broken pipe");
    }
    shared.push_back(std::move(bytes));
    return {};
  }
  std::string All() const {
    std::string all;
    for (const auto& c : shared) all += *c;
    return all;
  }
};

const std::string kProtobuf =
    "application/vnd.google.protobuf; "
    "proto=io.prometheus.client.MetricFamily; encoding=delimited";

struct Form {
  std::string name;
  std::optional<std::string> accept;
  std::optional<std::string> accept_encoding;
};
// The first test addresses the first three entries by position, so new forms belong at the end. In
// the last entry gzip has the implicit weight 1 and outranks zstd at 0.5.
const std::vector<Form> kForms = {
    {"text", std::nullopt, std::nullopt},
    {"text, gzip", std::nullopt, "gzip"},
    {"text, zstd", "text/plain", "zstd"},
    {"protobuf", kProtobuf, std::nullopt},
    {"protobuf, gzip", kProtobuf, "gzip, zstd;q=0.5"},
};

MetricsRequest RequestFor(const Form& f, std::string_view method = "GET") {
  MetricsRequest req;
  req.method = method;
  if (f.accept) req.accept = *f.accept;
  if (f.accept_encoding) req.accept_encoding = *f.accept_encoding;
  return req;
}

// Concurrent sharers with mixed forms get each form's bytes exactly as a lone
// answer would have them, made once and handed over by reference.
TEST(SharedEncodings, SharersGetTheBytesOfALoneAnswer) {
  auto reg = testing::RegistryOf(EmitMany);
  auto gathered = reg->Gather();
  ASSERT_TRUE(gathered.has_value());
  auto samples = std::make_shared<const Gathered>(std::move(*gathered));

  // Built without a SharedEncodings, so each answer encodes for itself. The order follows kForms,
  // which lets lone[form] serve as the reference further down.
  std::vector<std::string> lone;
  for (const Form& f : kForms) {
    PreparedAnswer p = PrepareMetrics(samples, RequestFor(f));
    std::string body;
    StringSink sink(body);
    ASSERT_TRUE(p.WriteBody(sink));
    lone.push_back(std::move(body));
  }
  ASSERT_GT(lone[0].size(), 2 * SharedEncodings::kChunk);

  auto encodings = std::make_shared<SharedEncodings>();
  // Observes the lifetime without extending it, so expiry shows that the last answer has let go.
  std::weak_ptr<SharedEncodings> watch = encodings;
  constexpr int kPerForm = 4;
  const std::size_t n = kForms.size() * kPerForm;
  // Both vectors get their full size before any thread starts. Thread i touches only element i, so
  // they need no lock.
  std::vector<KeepSink> sinks(n);
  std::vector<Result<void>> results(n);
  {
    std::vector<PreparedAnswer> answers;
    for (std::size_t i = 0; i < n; ++i) {
      // With 5 forms and 4 sharers each, i = 7 asks for form 2, the zstd text.
      answers.push_back(PrepareMetrics(
          samples, RequestFor(kForms[i % kForms.size()]), encodings));
    }
    // A HEAD sharer asks for no body and makes none.
    PreparedAnswer head =
        PrepareMetrics(samples, RequestFor(kForms[0], "HEAD"), encodings);
    KeepSink head_sink;
    ASSERT_TRUE(head.WriteBody(head_sink));
    EXPECT_TRUE(head_sink.shared.empty());
    EXPECT_TRUE(head_sink.copied.empty());
    // Still zero after all the answers were prepared and the HEAD one written: only writing a body
    // starts an encoding.
    EXPECT_EQ(encodings->Forms(), 0u);

    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = answers[i].WriteBody(sinks[i]); });
    }
    for (auto& t : threads) t.join();
    // From here only the prepared answers own the encodings, and the end of this block destroys
    // them.
    encodings.reset();
    EXPECT_FALSE(watch.expired()) << "the answers hold their share";
  }
  EXPECT_TRUE(watch.expired()) << "the share outlived its answers";

  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t form = i % kForms.size();
    SCOPED_TRACE(kForms[form].name + " #" + std::to_string(i));
    EXPECT_TRUE(results[i]);
    EXPECT_TRUE(sinks[i].copied.empty()) << "shared bytes were copied";
    EXPECT_TRUE(sinks[i].All() == lone[form])
        << sinks[i].All().size() << " bytes, alone " << lone[form].size();
    // The same chunks as the first sharer of the form: encoded once.
    ASSERT_EQ(sinks[i].shared.size(), sinks[form].shared.size());
    // Compares pointers, so equal text in a second allocation would fail: sinks[7] must hold the
    // very chunks of sinks[2]. The size assertion before the loop keeps c in range for both.
    for (std::size_t c = 0; c < sinks[i].shared.size(); ++c) {
      EXPECT_EQ(sinks[i].shared[c], sinks[form].shared[c]);
    }
  }
  EXPECT_EQ(testing::Gunzip(sinks[1].All()), lone[0]);
  EXPECT_EQ(testing::Unzstd(sinks[2].All()), lone[0]);
}

// The first to ask encodes at full speed even while its own client takes
// nothing; the others are served meanwhile.
TEST(SharedEncodings, ASlowReaderHoldsNobodyBack) {
  SharedEncodings encodings;
  std::atomic<bool> encoded{false};
  auto encode = [&](ByteSink& out) -> Result<void> {
    // Ten full chunks, filled with 'a' to 'j', make up the total expected of the quick reader.
    // Distinct letters let the final comparison notice chunks that one reader got in another
    // order.
    for (int i = 0; i < 10; ++i) {
      if (auto w = out.Write(std::string(SharedEncodings::kChunk, 'a' + i));
          !w) {
        return w;
      }
    }
    encoded = true;
    return {};
  };
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  KeepSink slow;
  slow.hold_mu = &mu;
  slow.hold_cv = &cv;
  slow.held = &held;
  Result<void> slow_result;
  std::thread first([&] {
    slow_result =
        encodings.WriteBody(Format::kText, Encoding::kIdentity, encode, slow);
  });
  // Waits for the encoding to be under way, by the first thread.
  for (int i = 0; i < 2000 && encodings.Forms() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The quick reader may start only now. Had it asked first, its own encoder would have been the
  // one to run.
  ASSERT_EQ(encodings.Forms(), 1u);
  KeepSink quick;
  // Fails the test if it is ever called, which shows that the quick reader lives off the first
  // thread's encoding.
  auto never = [](ByteSink&) -> Result<void> {
    ADD_FAILURE() << "encoded twice";
    return {};
  };
  // The explicit async policy matters: a deferred task would not run during wait_for, and the
  // check would fail without testing anything.
  auto reading = std::async(std::launch::async, [&] {
    return encodings.WriteBody(Format::kText, Encoding::kIdentity, never,
                               quick);
  });
  const bool served =
      reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(served) << "a reader waited for the slow one";
  EXPECT_TRUE(slow.shared.empty());
  {
    // Changing the flag under the mutex keeps the waiter from missing the wake-up between its test
    // of the flag and its sleep.
    std::lock_guard lock(mu);
    held = false;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(reading.get());
  EXPECT_TRUE(encoded);
  EXPECT_EQ(quick.All().size(), 10 * SharedEncodings::kChunk);
  EXPECT_TRUE(slow_result);
  EXPECT_TRUE(slow.All() == quick.All());
}

// An encoding error reaches every reader after the bytes made before it; a
// failed write stops only its own reader.
TEST(SharedEncodings, FailuresOfTheEncodingAndOfOneReader) {
  struct Case {
    std::string name;
    SharedEncodings::Encoder encode;
    std::string want_error;
  };
  // Ten bytes more than a chunk, so a tail that fills no chunk must also arrive before the error.
  const std::string part(SharedEncodings::kChunk + 10, 'p');
  const std::vector<Case> cases = {
      {"returns a failure",
       [&](ByteSink& out) -> Result<void> {
         (void)out.Write(part);
         return Failure("encoding broke");
       },
       "encoding broke"},
      {"throws",
       [&](ByteSink& out) -> Result<void> {
         (void)out.Write(part);
         throw std::runtime_error("out of range");
       },
       "encoding: out of range"},
      {"throws something else",
       [&](ByteSink& out) -> Result<void> {
         (void)out.Write(part);
         // An int carries no what() text, hence the fixed message; the runtime_error above has its
         // text appended to "encoding: ".
         throw 42;
       },
       "encoding: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because all of them use the same form and must not see each other's
    // results.
    SharedEncodings encodings;
    KeepSink a, b;
    auto ra = encodings.WriteBody(Format::kText, Encoding::kGzip, c.encode, a);
    auto rb = encodings.WriteBody(Format::kText, Encoding::kGzip, c.encode, b);
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_EQ(ra.error().Text(), c.want_error);
    EXPECT_EQ(rb.error().Text(), c.want_error);
    EXPECT_EQ(a.All(), part);
    EXPECT_EQ(b.All(), part);
  }

  SharedEncodings encodings;
  auto two_chunks = [](ByteSink& out) -> Result<void> {
    (void)out.Write(std::string(SharedEncodings::kChunk, 'x'));
    return out.Write(std::string(SharedEncodings::kChunk, 'y'));
  };
  KeepSink gone;
  // The chunk of 'x' is kept and the chunk of 'y' refused, which leaves one chunk and the sink's
  // own error as the result.
  gone.fail_at = 1;
  auto r =
      encodings.WriteBody(Format::kText, Encoding::kIdentity, two_chunks, gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write: broken pipe");
  EXPECT_EQ(gone.shared.size(), 1u);
  KeepSink stays;
  // Same object and form as the reader that failed, yet both chunks must arrive.
  EXPECT_TRUE(encodings.WriteBody(Format::kText, Encoding::kIdentity,
                                  two_chunks, stays));
  EXPECT_EQ(stays.All().size(), 2 * SharedEncodings::kChunk);
}

}  // namespace
}  // namespace quorvane::exposition
