/*
 * Keeps one mutex-guarded list of metrics that a single exposition collector fans out to. Register
 * appends under the exclusive lock, GetMetrics copies under the shared one, and Collect goes
 * through CollectSelected, which walks such a copy.
 */
#include "collector/registry.h"

#include <mutex>

#include "exposition/registry.h"

namespace quorvane::collector {

void Registry::Register(std::shared_ptr<const Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<const Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Describe(std::vector<const exposition::Desc*>&) const {}

void Registry::Collect(exposition::MetricSink& sink) const {
  CollectSelected(sink, {});
}

void Registry::CollectSelected(exposition::MetricSink& sink,
                               const exposition::Selection& selection) const {
  // The copy lives for the whole loop and owns its metrics, so one registered meanwhile first runs
  // in the next collection.
  for (const auto& metric : GetMetrics()) {
    metric->CollectSelected(sink, selection);
  }
}

std::shared_ptr<Registry> ProcessRegistry() {
  // Leaked on purpose: scrapes may still run while the process ends.
  static auto* registry =
      new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *registry;
}

Result<void> RegisterPrometheus(exposition::Registry& reg) {
  return reg.Register(ProcessRegistry());
}

}  // namespace quorvane::collector
