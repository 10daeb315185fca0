/*
 * Limits requests with a counter that a detached background thread refills. NewRateLimiter checks
 * its arguments, creates the Shared state and starts the thread with its own reference to it, then
 * wraps the same state in a RateLimiter. Get only touches the atomic counter, while the refill
 * loop sleeps on a condition variable and adds one token per tick. Destroying the limiter sets a
 * flag that ends the loop, and the last holder of Shared frees it.
 */
#include "ratelimit/rate_limiter.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvane::ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

// Never destroyed, so a request thread still running at exit can use them.
const Failure* const kLimitNotPositive =
    new Failure("limit must be greater than zero");
const Failure* const kInvalidLimit = new Failure("invalid limit");
const Failure* const kRateLimited = new Failure("rate limited");

// Stops at max() where a plain addition would overflow, so a huge interval or bound means a
// deadline that practically never comes.
Clock::time_point SaturatingAdd(Clock::time_point t, Duration d) {
  const auto room = Clock::time_point::max() - t;
  if (d >= room) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

const Failure& ErrLimitNotPositive() { return *kLimitNotPositive; }
const Failure& ErrInvalidLimit() { return *kInvalidLimit; }
const Failure& ErrRateLimited() { return *kRateLimited; }

bool TokenBucket::TryTake() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads n, so the loop tests the fresh count before it tries again. Two
    // threads after the last token cannot both get it, and the count never drops below zero.
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool TokenBucket::TryPut() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    // The same retry as in TryTake, here keeping the count from passing capacity_.
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// What the refill thread shares with the limiter. The mutex serves only the
// refill thread's sleep and its stop; requests never take it.
struct RateLimiter::Shared {
  explicit Shared(int64_t size) : tokens(size) {}
  TokenBucket tokens;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable ticked;
  bool stopped = false;
  uint64_t ticks = 0;
};

RateLimiter::RateLimiter(Duration limit, std::shared_ptr<Shared> shared)
    : limit_(limit), shared_(std::move(shared)) {}

RateLimiter::~RateLimiter() {
  {
    // The flag changes under the mutex so that the refill thread cannot test it, miss the change
    // and then sleep through the notification. Nothing is joined here: the thread holds its own
    // reference to Shared and may finish later.
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
  }
  shared_->wake.notify_all();
}

Result<void> RateLimiter::Get() {
  if (shared_->tokens.TryTake()) return {};
  return ErrRateLimited();
}

int64_t RateLimiter::Available() const { return shared_->tokens.Available(); }
int64_t RateLimiter::Size() const { return shared_->tokens.Capacity(); }

uint64_t RateLimiter::Ticks() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ticks;
}

bool RateLimiter::WaitForTicks(uint64_t n, Duration bound) const {
  std::unique_lock lock(shared_->mu);
  // Returns the predicate's final value, so ticks reached just at the bound still count as
  // success.
  return shared_->ticked.wait_until(lock, SaturatingAdd(Clock::now(), bound),
                                    [&] { return shared_->ticks >= n; });
}

void RateLimiter::startRefreshTokens(std::shared_ptr<Shared> shared,
                                     Duration limit) {
  Clock::time_point next = SaturatingAdd(Clock::now(), limit);
  std::unique_lock lock(shared->mu);
  for (;;) {
    // True means stopped; false means the deadline came and a tick is due. The mutex is released
    // during the sleep, so Ticks and the destructor can get in.
    if (shared->wake.wait_until(lock, next, [&] { return shared->stopped; })) {
      return;
    }
    // The tick is counted even when the bucket is full and the token is dropped.
    shared->tokens.TryPut();
    ++shared->ticks;
    shared->ticked.notify_all();
    // Stay on the grid of ticks; ticks that passed while we were late are
    // dropped, not paid out later.
    const Clock::time_point now = Clock::now();
    next = SaturatingAdd(next, limit);
    if (next <= now && next != Clock::time_point::max()) {
      const auto late = std::chrono::duration_cast<Duration>(now - next);
      // Moves to the first grid point after now. With a limit of 10 ms, next at 100 and now at
      // 125, late is 25, 25 / 10 + 1 is 3, and next becomes 130.
      next = SaturatingAdd(next, (late / limit + 1) * limit);
    }
  }
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval,
                                                    int64_t size) {
  if (size <= 0) return ErrLimitNotPositive();
  if (interval <= Duration::zero()) return ErrInvalidLimit();
  auto shared = std::make_shared<RateLimiter::Shared>(size);
  try {
    std::thread(&RateLimiter::startRefreshTokens, shared, interval).detach();
  } catch (const std::system_error& e) {
    return Failure(std::string("starting the token refill: ") + e.what(),
                   e.code());
  }
  return std::shared_ptr<RateLimiter>(
      new RateLimiter(interval, std::move(shared)));
}

}  // namespace quorvane::ratelimit
