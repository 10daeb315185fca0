/*
 * Runs the version query on a detached thread and serves its last good answer as a gauge of value
 * 1. Start and Collect both go through StartQuery, which lets one query run at a time; the thread
 * stores its answer under mu_, clears running_ and wakes the waiters on done_.
 */
#include "collector/lvm_version.h"

#include <fmt/format.h>

#include <thread>

#include "common/cancel.h"
#include "log/service_log.h"

namespace quorvane::collector {

LvmVersionInfo::LvmVersionInfo(Query query, Clock clock)
    : desc_(exposition::NewDesc(
          "quorvane", "", "lvm_version_info",
          "Versions of lvm, of its device-mapper library and of the kernel's "
          "device-mapper driver (empty without one), as `lvm version` gives "
          "them; value 1.",
          {"lvm", "library", "driver"})),
      query_(std::move(query)),
      clock_(std::move(clock)) {}

void LvmVersionInfo::Start() {
  std::lock_guard lock(mu_);
  StartQuery();
}

void LvmVersionInfo::StartQuery() const {
  if (running_ || stopped_) return;
  running_ = true;
  // Taken at launch, not at the answer: a query begun at 0 s that fails at 5 s may be repeated
  // from 60 s on.
  last_query_ = clock_();
  // The thread holds the collector: a query may outlive every scrape.
  auto self = std::const_pointer_cast<LvmVersionInfo>(shared_from_this());
  std::thread([self] {
    // Runs without mu_, so that Collect and Stop can take the lock while lvm works.
    Result<lvm::LvmVersion> answer = [&] {
      CancelScope scope(self->stop_.get_token());
      return self->query_();
    }();
    if (answer) {
      log::Info(fmt::format("lvm version {}, library {}, driver {}",
                            answer->lvm, answer->library,
                            answer->driver.empty() ? "none" : answer->driver));
    } else {
      log::Warn(fmt::format("{}; asked again at a scrape after {}s",
                            answer.error().Text(),
                            std::chrono::seconds(kRetryInterval).count()));
    }
    std::lock_guard lock(self->mu_);
    if (answer) self->version_ = std::move(*answer);
    self->running_ = false;
    self->done_.notify_all();
  }).detach();
}

void LvmVersionInfo::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  stop_.request_stop();
  // lvm gets SIGTERM at once and SIGKILL 2 s later; reaped soon after that.
  done_.wait_for(lock, std::chrono::seconds(5), [this] { return !running_; });
}

void LvmVersionInfo::Collect(exposition::MetricSink& sink) const {
  std::unique_lock lock(mu_);
  if (!version_ &&
      (!last_query_ || clock_() - *last_query_ >= kRetryInterval)) {
    StartQuery();
  }
  // With no query running the predicate holds at once and nothing waits. The lock is held again on
  // return, which guards the read of version_ below.
  done_.wait_for(lock, CancelScope::Current(), kWaitForQuery,
                 [this] { return !running_; });
  if (version_)
    sink.Gauge(desc_, 1, {version_->lvm, version_->library, version_->driver});
}

void LvmVersionInfo::Describe(std::vector<const exposition::Desc*>& out) const {
  out.push_back(&desc_);
}

std::shared_ptr<LvmVersionInfo> NewLvmVersionInfo(Duration timeout) {
  return std::make_shared<LvmVersionInfo>(
      [timeout] { return lvm::QueryLvmVersion(timeout); });
}

}  // namespace quorvane::collector
