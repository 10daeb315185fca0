/*
 * Decides under the lock whether a line passes and calls the sink after releasing it, so slow
 * output does not hold up other callers' decisions.
 */
#include "log/limited_sink.h"

#include <fmt/format.h>

#include <utility>

#include "common/cut_text.h"

namespace quorvane::log {

LimitedSink::LimitedSink(Sink out, std::string kind, int per_second, Clock now)
    : out_(std::move(out)),
      kind_(std::move(kind)),
      per_second_(per_second),
      now_(std::move(now)) {}

void LimitedSink::operator()(std::string_view line) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // The first call has no window yet; passed_ == 0 opens one whatever the clock says.
    if (passed_ == 0 || now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      passed_ = 0;
    }
    if (passed_ >= per_second_) {
      ++dropped_;
      return;
    }
    ++passed_;
    // Read and zeroed in one locked step, so a single caller reports these drops.
    dropped = std::exchange(dropped_, 0);
  }
  if (!out_) return;
  if (dropped > 0) {
    out_(fmt::format("{} more {} lines were dropped (at most {} a second)",
                     dropped, kind_, per_second_));
  }
  out_(CutText(line, kMaxLogLine));
}

}  // namespace quorvane::log
