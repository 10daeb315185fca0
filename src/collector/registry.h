#pragma once
// The program's own list of metric family collectors. One process-wide Registry
// is handed to the exposition registry as a single collector; on every scrape
// it runs each registered Metric in registration order on the calling thread.
//
// Thread-safety: Register and GetMetrics are safe from any thread (read/write
// lock); Collect holds no lock while the collectors run.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/failure.h"
#include "exposition/metric.h"

namespace quorvane::exposition {
class Registry;
}

namespace quorvane::collector {

// A metric family collector.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(exposition::MetricSink& sink) const = 0;
  // Collect for one scrape's selection; a Metric that offers no choice
  // collects everything.
  virtual void CollectSelected(exposition::MetricSink& sink,
                               const exposition::Selection& selection) const {
    (void)selection;
    Collect(sink);
  }
};

class Registry final : public exposition::Collector {
 public:
  void Register(std::shared_ptr<const Metric> metric);
  // A copy of the list as it stands; later registrations don't change it.
  std::vector<std::shared_ptr<const Metric>> GetMetrics() const;

  // Sends nothing: the exposition registry then treats this collector as
  // unchecked.
  void Describe(std::vector<const exposition::Desc*>& out) const override;
  void Collect(exposition::MetricSink& sink) const override;
  void CollectSelected(exposition::MetricSink& sink,
                       const exposition::Selection& selection) const override;

 private:
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<const Metric>> metrics;
};

// The process-wide Registry; made on first use, never destroyed.
std::shared_ptr<Registry> ProcessRegistry();

// Registers the process-wide Registry in the given exposition registry.
Result<void> RegisterPrometheus(exposition::Registry& reg);

}  // namespace quorvane::collector
