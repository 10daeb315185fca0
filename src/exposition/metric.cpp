/*
 * Builds metric names and descriptors, names the sample types, and gives gauge-only sinks a
 * default way to take typed samples.
 */
#include "exposition/metric.h"

#include <utility>

namespace quorvane::exposition {

std::string BuildFQName(std::string_view ns, std::string_view subsystem,
                        std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  // The extra 2 covers both separators. Empty parts bring no underscore: "a", "", "b" gives "a_b".
  out.reserve(ns.size() + subsystem.size() + name.size() + 2);
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

Desc NewDesc(std::string_view ns, std::string_view subsystem,
             std::string_view name, std::string help,
             std::vector<std::string> variable_labels) {
  return Desc{BuildFQName(ns, subsystem, name), std::move(help),
              std::move(variable_labels)};
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kUntyped:
      return "untyped";
  }
  // Reached only by a value outside the enumerators, such as a cast from 2.
  return "untyped";
}

void MetricSink::Sample(const Desc& desc, MetricType type, double value,
                        std::span<const std::string_view> label_values) {
  if (type == MetricType::kGauge) {
    // Picks the span overload, so the derived sink's own Gauge receives the sample.
    Gauge(desc, value, label_values);
    return;
  }
  ReportError(Failure("collected metric \"" + desc.fq_name +
                      "\" is not a gauge, and this sink takes only gauges"));
}

}  // namespace quorvane::exposition
