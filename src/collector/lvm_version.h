#pragma once
// quorvane_lvm_version_info{lvm, library, driver} = 1: which lvm, device-mapper
// library and kernel driver a host runs (lvm::LvmVersion), so that a fleet's
// dashboards can tell hosts apart by them. lvm is asked once at Start; after a
// failed answer it is asked again when a scrape comes, at most once a minute.
// Until an answer came the series is absent.
//
// Queries run on a thread of their own, never on a scrape's: a scrape waits
// for one in flight only briefly and only while its own client waits.
//
// Thread-safe: Start, Stop and any number of Collect calls at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "collector/registry.h"
#include "common/failure.h"
#include "exposition/metric.h"
#include "lvm/version.h"

namespace quorvane::collector {

class LvmVersionInfo final
    : public Metric,
      public std::enable_shared_from_this<LvmVersionInfo> {
 public:
  // Asks lvm; runs on the query's thread, under a CancelScope that Stop stops.
  using Query = std::function<Result<lvm::LvmVersion>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::minutes kRetryInterval{1};
  // How long a scrape waits for a query in flight: lvm answers its version in
  // milliseconds, so only a stuck lvm makes a scrape go without the series.
  static constexpr std::chrono::seconds kWaitForQuery{2};

  explicit LvmVersionInfo(Query query,
                          Clock clock = std::chrono::steady_clock::now);

  // Asks lvm now, in the background. Must be owned by a shared_ptr.
  void Start();
  // Stops a query in flight and waits until its lvm is reaped; no query starts
  // afterwards.
  void Stop();

  void Collect(exposition::MetricSink& sink) const override;
  void Describe(std::vector<const exposition::Desc*>& out) const;

 private:
  // With mu_ held: starts a query thread unless one runs or Stop was called.
  void StartQuery() const;

  exposition::Desc desc_;
  Query query_;
  Clock clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any done_;
  mutable std::optional<lvm::LvmVersion> version_;
  mutable std::optional<std::chrono::steady_clock::time_point> last_query_;
  mutable bool running_ = false;
  bool stopped_ = false;
  std::stop_source stop_;
};

// Over the real lvm, each query bounded by `timeout`.
std::shared_ptr<LvmVersionInfo> NewLvmVersionInfo(Duration timeout);

}  // namespace quorvane::collector
