/*
 * Tests a token bucket that a timer refills, the limiter built on it and the middleware that asks
 * the limiter before letting a request pass. Tests that count tokens exactly use an interval of an
 * hour, so that no refill falls into them. Tests of the refill use intervals of milliseconds and
 * wait on the limiter's tick counter instead of sleeping. The middleware is run with a fake
 * request that records what was done to it.
 */
#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/service_log.h"

namespace quorvane::ratelimit {
namespace {

using namespace std::chrono_literals;

// Guards only against a hang; the waits end on the refill's own ticks.
constexpr Duration kBound = 10s;

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
// and null returned; callers check for null before using the limiter.
std::shared_ptr<RateLimiter> MustMake(Duration interval, int64_t size) {
  auto made = NewRateLimiter(interval, size);
  if (made.has_error()) ADD_FAILURE() << made.error().Text();
  return made.has_value() ? *made : nullptr;
}

// Takes tokens until the first refusal and returns how many it got. That can be more than the size
// when a refill lands during the loop.
int Drain(RateLimiter& limiter) {
  int n = 0;
  while (limiter.Get().has_value()) ++n;
  return n;
}

TEST(NewRateLimiter, RefusesNonPositiveValuesSizeFirst) {
  struct Case {
    std::string name;
    int64_t size;
    Duration interval;
    // A reference is enough because the accessors return the same object on each call, as the end
    // of this test checks.
    const Failure& want;
  };
  // With both values bad the size decides: size 0 with interval 0s gives the limit error, not the
  // interval one.
  const Case cases[] = {
      {"size zero", 0, 1s, ErrLimitNotPositive()},
      {"size negative", -5, 1s, ErrLimitNotPositive()},
      {"both zero", 0, 0s, ErrLimitNotPositive()},
      {"size zero interval negative", 0, -1s, ErrLimitNotPositive()},
      {"interval zero", 2, 0s, ErrInvalidLimit()},
      {"interval negative", 2, -1ns, ErrInvalidLimit()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewRateLimiter(c.interval, c.size);
    ASSERT_TRUE(made.has_error());
    EXPECT_EQ(made.error(), c.want);
  }
  EXPECT_EQ(ErrLimitNotPositive().Text(), "limit must be greater than zero");
  EXPECT_EQ(ErrInvalidLimit().Text(), "invalid limit");
  EXPECT_EQ(ErrRateLimited().Text(), "rate limited");
  // One fixed value each, not a fresh one per call.
  EXPECT_EQ(&ErrRateLimited(), &ErrRateLimited());
}

TEST(RateLimiter, StartsFullAndRefusesWhenEmpty) {
  for (int64_t size : {1, 2, 100}) {
    SCOPED_TRACE(size);
    auto limiter = MustMake(1h, size);
    ASSERT_NE(limiter, nullptr);
    EXPECT_EQ(limiter->Size(), size);
    EXPECT_EQ(limiter->Limit(), 1h);
    EXPECT_EQ(limiter->Available(), size);
    for (int64_t i = 0; i < size; ++i) {
      ASSERT_TRUE(limiter->Get().has_value()) << "token " << i;
    }
    // Repeated refusals must not push the count below zero, which the check after the loop would
    // show.
    for (int i = 0; i < 3; ++i) {
      auto got = limiter->Get();
      ASSERT_TRUE(got.has_error());
      EXPECT_EQ(got.error(), ErrRateLimited());
    }
    EXPECT_EQ(limiter->Available(), 0);
  }
}

TEST(RateLimiter, LargeSizeNeedsNoMemoryPerToken) {
  // This is about 1.1 trillion tokens; even one byte for each would take a tebibyte, so the bucket
  // has to be a counter.
  auto limiter = MustMake(1h, int64_t{1} << 40);
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(limiter->Available(), int64_t{1} << 40);
  EXPECT_TRUE(limiter->Get().has_value());
}

TEST(RateLimiter, RefillsOneTokenPerTick) {
  auto limiter = MustMake(20ms, 2);
  ASSERT_NE(limiter, nullptr);
  ASSERT_LE(Drain(*limiter), 3);  // 2, or 3 if a tick landed in between
  // The first tick after the drain gives a token back.
  ASSERT_TRUE(limiter->WaitForTicks(limiter->Ticks() + 1, kBound));
  // The drain ended on a refusal, so this token comes from the refill.
  EXPECT_TRUE(limiter->Get().has_value());
}

TEST(RateLimiter, IdleBucketHoldsExactlyItsSize) {
  constexpr int64_t kSize = 3;
  constexpr Duration kInterval = 2ms;
  auto limiter = MustMake(kInterval, kSize);
  ASSERT_NE(limiter, nullptr);
  Drain(*limiter);
  // The target is an absolute tick number: the current one plus 3. Three ticks fill an empty
  // bucket of 3, and a tick that slipped in after the drain does no harm, as the surplus is
  // dropped.
  ASSERT_TRUE(limiter->WaitForTicks(limiter->Ticks() + kSize, kBound));
  EXPECT_EQ(limiter->Available(), kSize);
  // Many more ticks while idle: every one of them finds the bucket full.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(limiter->WaitForTicks(limiter->Ticks() + 1, kBound));
    ASSERT_EQ(limiter->Available(), kSize);
  }
}

TEST(RateLimiter, ConcurrentRequestsTakeEachTokenOnce) {
  constexpr int64_t kSize = 1000;
  constexpr int kThreads = 8, kTriesEach = 400;  // 3,200 tries for 1,000 tokens
  auto limiter = MustMake(1h, kSize);
  ASSERT_NE(limiter, nullptr);
  std::atomic<int64_t> passed{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads spin until all have been started, so that they compete for the tokens instead of
    // running one after another.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kTriesEach; ++i) {
        (limiter->Get().has_value() ? passed : refused).fetch_add(1);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), kSize);
  // 8 * 400 - 1000 = 2200 refusals. A token handed out twice would raise the passes above 1000, a
  // lost one would lower them.
  EXPECT_EQ(refused.load(), kThreads * kTriesEach - kSize);
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiter, DestroyedWhileRefilling) {
  // The refill thread keeps its own share; dropping the limiter mid-tick must
  // neither crash nor touch freed memory (the sanitizer build watches).
  for (int i = 0; i < 50; ++i) {
    auto limiter = MustMake(100us, 1);
    ASSERT_NE(limiter, nullptr);
    // Taking the single token leaves room in the bucket, so the next tick has something to put
    // back.
    limiter->Get();
    // Sleeps from 0 to 490 microseconds against an interval of 100 spread the destruction over
    // different moments of the refill cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(i * 10));
  }
}

TEST(RateLimiter, HugeIntervalDoesNotOverflowTheTimer) {
  auto limiter = MustMake(Duration::max(), 1);
  ASSERT_NE(limiter, nullptr);
  EXPECT_TRUE(limiter->Get().has_value());
  // Adding the longest duration to the current time would overflow; a deadline wrapped into the
  // past could refill at once, and this second request would pass.
  EXPECT_TRUE(limiter->Get().has_error());
}

TEST(TokenBucket, BoundedAtBothEnds) {
  TokenBucket bucket(2);
  EXPECT_EQ(bucket.Available(), 2);
  EXPECT_FALSE(bucket.TryPut()) << "a full bucket drops the token";
  EXPECT_EQ(bucket.Available(), 2);
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());
  EXPECT_EQ(bucket.Available(), 0);
  EXPECT_TRUE(bucket.TryPut());
  EXPECT_EQ(bucket.Available(), 1);
  EXPECT_TRUE(bucket.TryPut());
  EXPECT_FALSE(bucket.TryPut());
  EXPECT_EQ(bucket.Available(), 2);
}

TEST(TokenBucket, ConcurrentPutsAndTakesKeepTheCount) {
  constexpr int64_t kCapacity = 5;
  constexpr int kPerThread = 20000;
  TokenBucket bucket(kCapacity);
  // The extremes start at the opposite ends, peak at 0 and low at the capacity, so that observed
  // counts can move them.
  std::atomic<int64_t> put{0}, taken{0}, peak{0}, low{kCapacity};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 put, 1 and 3 take.
    const bool putter = t % 2 == 0;
    threads.emplace_back([&, putter] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        if (putter ? bucket.TryPut() : bucket.TryTake()) {
          (putter ? put : taken).fetch_add(1);
        }
        const int64_t n = bucket.Available();
        int64_t p = peak.load();
        // A failed exchange loads the current peak into p, so the loop retries with the fresh
        // value and stops once another thread has recorded one at least as high. The loop for low
        // mirrors it.
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
        int64_t l = low.load();
        while (n < l && !low.compare_exchange_weak(l, n)) {
        }
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), kCapacity);
  EXPECT_GE(low.load(), 0);
  // Counting successes alone makes the sum exact: 100 puts and 103 takes would leave 5 + 100 - 103
  // = 2.
  EXPECT_EQ(bucket.Available(), kCapacity + put.load() - taken.load());
}

// The smallest request the middleware works with.
struct FakeRequest {
  std::optional<Failure> Error;
  // A list and not a single status, so that failing a request twice would show.
  std::vector<int> failed;
  void Fail(int status) { failed.push_back(status); }
};

TEST(Ratelimit, LogsItsInitLinesAndRefusesWithoutAToken) {
  log::SetLevel(log::Level::kDebug);
  // Must stand before the Ratelimit call, because the init lines are written there and not at the
  // first request.
  log::ScopedCapture capture;
  auto limiter = MustMake(1h, 2);
  ASSERT_NE(limiter, nullptr);
  // The interval and size given here are what the log prints: the limiter runs at 1h, yet the line
  // says 1m0s.
  auto middleware = Ratelimit<FakeRequest>(limiter, 1min, 2);

  auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::kInfo);
  EXPECT_EQ(entries[0].message, "ratelimit middleware init");
  EXPECT_EQ(entries[1].level, log::Level::kDebug);
  EXPECT_EQ(entries[1].message,
            "ratelimit middleware init rateLimitInterval: 1m0s, "
            "rateLimitSize: 2\n");

  for (int i = 0; i < 2; ++i) {
    FakeRequest pass;
    middleware(pass);
    EXPECT_FALSE(pass.Error.has_value()) << "request " << i;
    EXPECT_TRUE(pass.failed.empty()) << "request " << i;
  }
  FakeRequest refused;
  middleware(refused);
  ASSERT_TRUE(refused.Error.has_value());
  EXPECT_EQ(*refused.Error, ErrRateLimited());
  EXPECT_EQ(refused.failed, std::vector<int>{429});
  // Neither passing nor refusing a request leaves a trace in the log.
  EXPECT_EQ(capture.Entries().size(), 2u);
}

TEST(Ratelimit, PrintsTheIntervalAsGoDurations) {
  log::SetLevel(log::Level::kDebug);
  struct Case {
    Duration interval;
    int64_t size;
    std::string want;
  };
  // Units start at the largest one that is not zero, and the smaller ones follow even when zero:
  // 90s prints as 1m30s, 1h as 1h0m0s.
  const Case cases[] = {
      {1s, 100, "rateLimitInterval: 1s, rateLimitSize: 100\n"},
      {200ms, 5, "rateLimitInterval: 200ms, rateLimitSize: 5\n"},
      {90s, 1, "rateLimitInterval: 1m30s, rateLimitSize: 1\n"},
      {1h, 7, "rateLimitInterval: 1h0m0s, rateLimitSize: 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new capture for each case, so that the count of two messages starts from nothing.
    log::ScopedCapture capture;
    auto limiter = MustMake(c.interval, c.size);
    ASSERT_NE(limiter, nullptr);
    Ratelimit<FakeRequest>(limiter, c.interval, c.size);
    auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "ratelimit middleware init " + c.want);
  }
}

TEST(Ratelimit, MiddlewareKeepsTheLimiterAlive) {
  std::function<void(FakeRequest&)> middleware;
  {
    auto limiter = MustMake(1h, 1);
    ASSERT_NE(limiter, nullptr);
    // The local pointer ends with this block; from then on the middleware's own share holds the
    // limiter.
    middleware = Ratelimit<FakeRequest>(limiter, 1h, 1);
  }
  FakeRequest first, second;
  middleware(first);
  middleware(second);
  EXPECT_FALSE(first.Error.has_value());
  // The refusal shows that the bucket's state lived on too: the first request took its one token.
  EXPECT_TRUE(second.Error.has_value());
}

}  // namespace
}  // namespace quorvane::ratelimit
