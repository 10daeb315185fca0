#pragma once
// A token bucket for the metrics path: it starts full, one token comes back per
// interval, and a request that finds the bucket empty is refused at once.
//
// Thread-safety: Get, Available and TokenBucket's operations are lock-free and
// safe from any number of threads. A RateLimiter is shared (std::shared_ptr);
// its refill thread holds its own share of the bucket, so neither outlives what
// it touches. The refill thread runs while any owner keeps the limiter; the
// service keeps it for the life of the process.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/duration.h"
#include "common/failure.h"
#include "log/service_log.h"

namespace quorvane::ratelimit {

// The limiter's errors; each is one fixed value, handed out unchanged every
// time.
const Failure& ErrLimitNotPositive();  // "limit must be greater than zero"
const Failure& ErrInvalidLimit();      // "invalid limit"
const Failure& ErrRateLimited();       // "rate limited"

// A bounded count of tokens. A counter is all a queue of empty items carries,
// and it needs no memory per token.
class TokenBucket {
 public:
  // Starts full.
  explicit TokenBucket(int64_t capacity)
      : capacity_(capacity), tokens_(capacity) {}

  // Takes one token if there is one; never waits.
  bool TryTake();
  // Adds one token unless the bucket is full (then the token is dropped).
  bool TryPut();
  int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }
  int64_t Capacity() const { return capacity_; }

 private:
  static_assert(std::atomic<int64_t>::is_always_lock_free);
  const int64_t capacity_;
  std::atomic<int64_t> tokens_;
};

class RateLimiter {
 public:
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting; ErrRateLimited() when the bucket is empty.
  Result<void> Get();

  // Tokens in the bucket right now (a snapshot: other threads may change it).
  int64_t Available() const;
  int64_t Size() const;
  Duration Limit() const { return limit_; }

  // Refill ticks run so far. WaitForTicks blocks until at least `n` have run
  // or `bound` has passed, and says which: a test waits on the refill itself
  // instead of guessing how long a tick takes on a loaded machine.
  uint64_t Ticks() const;
  bool WaitForTicks(uint64_t n, Duration bound) const;

 private:
  struct Shared;
  friend Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration, int64_t);
  RateLimiter(Duration limit, std::shared_ptr<Shared> shared);
  // The refill loop: one token per tick of a timer with period `limit`, the
  // first tick one period after the start; ticks it is late for are dropped.
  static void startRefreshTokens(std::shared_ptr<Shared> shared,
                                 Duration limit);

  Duration limit_;
  std::shared_ptr<Shared> shared_;
};

// A running limiter holding `size` tokens, one refilled every `interval`. The
// size is checked first: ErrLimitNotPositive() when it is not positive, then
// ErrInvalidLimit() when the interval is not positive.
Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval,
                                                    int64_t size);

// The middleware for the metrics path. Logs its two init lines (interval and
// size as the options gave them) and returns a handler that takes one token per
// request; without a token it stores ErrRateLimited() in the request's `Error`
// and answers through `Fail(429)`, logging nothing.
//
// Request needs a member `Error` assignable from a Failure and a member
// function `Fail(int status)`.
template <class Request>
std::function<void(Request&)> Ratelimit(std::shared_ptr<RateLimiter> limiter,
                                        Duration interval, int64_t size) {
  log::Info("ratelimit middleware init");
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format(
        "ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
        FormatDuration(interval), size));
  }
  return [limiter = std::move(limiter)](Request& req) {
    if (auto got = limiter->Get(); got.has_error()) {
      req.Error = got.error();
      req.Fail(429);
    }
  };
}

}  // namespace quorvane::ratelimit
