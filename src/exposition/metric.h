#pragma once
// What a metric family needs from the exposition layer: descriptors, the sink
// that samples are emitted into, and the collector role. Descriptors are made
// once at start and outlive every gathering, so samples refer to them by
// pointer.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace quorvane::exposition {

// Joins the non-empty parts with "_"; an empty name gives an empty result.
std::string BuildFQName(std::string_view ns, std::string_view subsystem,
                        std::string_view name);

struct Desc {
  std::string fq_name;
  std::string help;
  std::vector<std::string> variable_labels;
};

Desc NewDesc(std::string_view ns, std::string_view subsystem,
             std::string_view name, std::string help,
             std::vector<std::string> variable_labels);

// The sample types the exposition carries; the values are the exposition
// schema's own numbers.
enum class MetricType : std::uint8_t { kCounter = 0, kGauge = 1, kUntyped = 3 };

// "counter", "gauge" or "untyped": the name in TYPE lines and error texts.
std::string_view TypeName(MetricType type);

// Receives one gathering's samples. Not thread-safe: one collection emits into
// it.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  // A constant gauge without timestamp; label values in the descriptor's order,
  // copied by the sink. `desc` must outlive the gathering.
  virtual void Gauge(const Desc& desc, double value,
                     std::span<const std::string_view> label_values) = 0;
  void Gauge(const Desc& desc, double value,
             std::initializer_list<std::string_view> label_values) {
    Gauge(desc, value,
          std::span<const std::string_view>(label_values.begin(),
                                            label_values.size()));
  }
  // A constant sample of any type, same contract as Gauge. The default serves
  // sinks that only know gauges: other types become a reported error.
  virtual void Sample(const Desc& desc, MetricType type, double value,
                      std::span<const std::string_view> label_values);
  // Makes the whole gathering fail with this failure's text.
  virtual void ReportError(Failure failure) = 0;
};

// What one scrape asks the collectors for. Bit i of `families` picks the i-th
// family in the collectors' own numbering; this layer only hands it on and
// keeps gatherings of different selections apart.
struct Selection {
  static constexpr std::uint32_t kAll = ~std::uint32_t{0};
  std::uint32_t families = kAll;
  friend auto operator<=>(const Selection&, const Selection&) = default;
};

// The collector role. Describe adds the descriptors the collector will use (a
// collector that adds none is unchecked); Collect emits the current samples.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<const Desc*>& out) const = 0;
  virtual void Collect(MetricSink& sink) const = 0;
  // Collect for one scrape's selection; a collector that offers no choice
  // collects everything.
  virtual void CollectSelected(MetricSink& sink,
                               const Selection& selection) const {
    (void)selection;
    Collect(sink);
  }
};

}  // namespace quorvane::exposition
