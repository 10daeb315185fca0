#include "exposition/shared_gathering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "exposition/encode.h"
#include "exposition/shared_encoding.h"
#include "test_util.h"

namespace quorvane::exposition {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Left = SharedGathering::Left;

const Desc kDesc = NewDesc("", "", "up", "help", {});

// A collection that waits until released (or until nobody waits for it),
// counting how many ran and how many saw themselves abandoned.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  std::atomic<int> runs{0};
  std::atomic<int> abandoned{0};
  std::atomic<int> finished{0};

  void Collect(MetricSink& sink) {
    ++runs;
    std::stop_token cancel = CancelScope::Current();
    std::unique_lock lock(mu);
    if (!cv.wait(lock, cancel, [&] { return open; })) {
      ++abandoned;
      sink.ReportError(Failure("abandoned"));
    } else {
      sink.Gauge(kDesc, runs.load(), {});
    }
    ++finished;
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<const Registry> RegistryFor(Gate& gate) {
  return testing::RegistryOf([&gate](MetricSink& s) { gate.Collect(s); });
}

// Polls for what the threads under test do, up to a minute: a bound for a
// broken test, not a time the behaviour is held to.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(SharedGathering, ConcurrentCallersShareOneGathering) {
  Gate gate;
  SharedGathering shared(RegistryFor(gate));
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<const Gathered>> got(10);
  std::vector<std::shared_ptr<SharedEncodings>> encodings(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      Left left;
      auto r = shared.Gather(Clock::now() + 30s, {}, left, &encodings[i]);
      EXPECT_EQ(left, Left::kNo);
      if (r) got[i] = *r;
    });
  }
  // Opened once every caller waits for the one gathering.
  EXPECT_TRUE(WaitFor([&] { return shared.Waiting() == 10; }));
  EXPECT_EQ(gate.runs, 1);
  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(shared.Started(), 1u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i].get(), got[0].get());
    // Those who shared the samples share their encodings too.
    ASSERT_NE(encodings[i], nullptr);
    EXPECT_EQ(encodings[i].get(), encodings[0].get());
  }
  // The next caller after it ended starts afresh, alone: it encodes its own.
  Left left;
  auto lone = std::make_shared<SharedEncodings>();
  auto again = shared.Gather(Clock::now() + 30s, {}, left, &lone);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->get(), got[0].get());
  EXPECT_EQ(lone, nullptr);
  EXPECT_EQ(shared.Started(), 2u);
}

// Gathers what the Gate lets through, for the selection it is asked for: the
// sample's value is the selection's family bits.
class SelectingCollector final : public Collector {
 public:
  explicit SelectingCollector(Gate& gate) : gate_(gate) {}
  void Describe(std::vector<const Desc*>&) const override {}
  void Collect(MetricSink& sink) const override { CollectSelected(sink, {}); }
  void CollectSelected(MetricSink& sink,
                       const Selection& selection) const override {
    ++gate_.runs;
    std::unique_lock lock(gate_.mu);
    gate_.cv.wait(lock, [&] { return gate_.open; });
    sink.Gauge(kDesc, selection.families, {});
  }

 private:
  Gate& gate_;
};

TEST(SharedGathering, ScrapesOfDifferentSelectionsGatherApart) {
  Gate gate;
  auto registry = std::make_shared<Registry>();
  ASSERT_TRUE(registry->Register(std::make_shared<SelectingCollector>(gate)));
  SharedGathering shared(registry);
  const Selection selections[] = {{1}, {2}, {1}, {2}, {}};
  std::vector<std::shared_ptr<const Gathered>> got(std::size(selections));
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < std::size(selections); ++i) {
    callers.emplace_back([&, i] {
      Left left;
      auto r =
          shared.Gather(Clock::now() + 30s, {}, left, nullptr, selections[i]);
      if (r) got[i] = *r;
    });
  }
  // One gathering per selection, all in flight at once.
  ASSERT_TRUE(WaitFor([&] { return gate.runs == 3; }));
  std::this_thread::sleep_for(50ms);
  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(gate.runs, 3);
  EXPECT_EQ(shared.Started(), 3u);
  const char* const want[] = {"up 1\n", "up 2\n", "up 1\n", "up 2\n",
                              "up 4.294967295e+09\n"};
  for (std::size_t i = 0; i < std::size(selections); ++i) {
    ASSERT_NE(got[i], nullptr);
    std::string text;
    StringSink sink(text);
    ASSERT_TRUE(Encode(*got[i], Format::kText, sink));
    EXPECT_NE(text.find(want[i]), std::string::npos) << text;
  }
  EXPECT_EQ(got[0].get(), got[2].get());
  EXPECT_EQ(got[1].get(), got[3].get());
  EXPECT_NE(got[0].get(), got[1].get());
  EXPECT_NE(got[4].get(), got[0].get());
}

TEST(SharedGathering, WaitersLeaveAtTheirDeadlineOrHangUpAndTheLastStopsIt) {
  Gate gate;
  SharedGathering shared(RegistryFor(gate));
  std::stop_source client;
  Left early_left = Left::kNo, late_left = Left::kNo, gone_left = Left::kNo;
  Clock::duration early_took{};
  std::thread early([&] {
    const auto start = Clock::now();
    auto r = shared.Gather(start + 100ms, {}, early_left);
    early_took = Clock::now() - start;
    EXPECT_TRUE(r.has_error());
  });
  std::thread gone([&] {
    auto r = shared.Gather(Clock::now() + 30s, client.get_token(), gone_left);
    EXPECT_TRUE(r.has_error());
  });
  // Long enough to outlast the early one and the client's hang-up on a
  // loaded machine: it must still wait when those two have left.
  constexpr auto kLate = 3s;
  std::thread late([&] {
    auto r = shared.Gather(Clock::now() + kLate, {}, late_left);
    EXPECT_TRUE(r.has_error());
  });
  early.join();
  EXPECT_EQ(early_left, Left::kDeadline);
  EXPECT_GE(early_took, 100ms);
  // At its own deadline, not when the others leave.
  EXPECT_LT(early_took, kLate);
  client.request_stop();
  gone.join();
  EXPECT_EQ(gone_left, Left::kGone);
  // Someone still waits: the gathering goes on.
  EXPECT_EQ(gate.abandoned, 0);
  late.join();
  EXPECT_EQ(late_left, Left::kDeadline);
  ASSERT_TRUE(WaitFor([&] { return gate.abandoned == 1; }));
  EXPECT_EQ(gate.runs, 1);
  // A caller after everyone left starts a new gathering.
  std::thread next([&] {
    Left left;
    auto r = shared.Gather(Clock::now() + 30s, {}, left);
    EXPECT_TRUE(r.has_value());
  });
  ASSERT_TRUE(WaitFor([&] { return gate.runs == 2; }));
  gate.Open();
  next.join();
  EXPECT_EQ(shared.Started(), 2u);
}

TEST(SharedGathering, AFailedGatheringFailsEveryWaiterAlike) {
  // Fails once every caller waits for it.
  std::atomic<bool> all_wait{false};
  auto reg = testing::RegistryOf([&all_wait](MetricSink& s) {
    all_wait.wait(false);
    s.ReportError(Failure("lvm fullreport: exit status 5"));
  });
  SharedGathering shared(std::move(reg));
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  std::atomic<int> with_encodings{0};
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      Left left;
      std::shared_ptr<SharedEncodings> encodings;
      auto r = shared.Gather(Clock::now() + 30s, {}, left, &encodings);
      if (r.has_error() && left == Left::kNo &&
          r.error().Text() == "lvm fullreport: exit status 5") {
        ++failed;
      }
      if (encodings) ++with_encodings;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return shared.Waiting() == 5; }));
  all_wait = true;
  all_wait.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(with_encodings, 0) << "a failure has no body to share";
  EXPECT_EQ(shared.Started(), 1u);
}

}  // namespace
}  // namespace quorvane::exposition
