#pragma once
// Helpers shared by the exposition tests: collectors made from lambdas, and the
// reverse of the compressors.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exposition/metric.h"
#include "exposition/registry.h"

namespace quorvane::exposition::testing {

class FnCollector final : public Collector {
 public:
  FnCollector(std::function<void(MetricSink&)> collect,
              std::vector<const Desc*> described)
      : collect_(std::move(collect)), described_(std::move(described)) {}
  void Describe(std::vector<const Desc*>& out) const override {
    out.insert(out.end(), described_.begin(), described_.end());
  }
  void Collect(MetricSink& sink) const override { collect_(sink); }

 private:
  std::function<void(MetricSink&)> collect_;
  std::vector<const Desc*> described_;
};

inline std::shared_ptr<FnCollector> MakeCollector(
    std::function<void(MetricSink&)> collect,
    std::vector<const Desc*> described = {}) {
  return std::make_shared<FnCollector>(std::move(collect),
                                       std::move(described));
}

// A registry holding one unchecked collector.
inline std::unique_ptr<Registry> RegistryOf(
    std::function<void(MetricSink&)> collect) {
  auto reg = std::make_unique<Registry>();
  auto r = reg->Register(MakeCollector(std::move(collect)));
  if (!r) throw std::runtime_error(r.error().Text());
  return reg;
}

// The gathering as text exposition, or "ERROR: <text>".
std::string GatherText(const Registry& reg);

std::string Gunzip(std::string_view data);
std::string Unzstd(std::string_view data);

// Reads a file of the source tree (tests/fixtures/...).
std::string ReadSourceFile(const std::string& relative);

// Compares `got` with the golden file: an empty string when they agree, else
// a description of the first difference. With QUORVANE_UPDATE_GOLDEN=1 a
// golden that differs is rewritten and the difference still returned, so that
// the test fails until the new golden is reviewed and committed.
std::string CompareGolden(const std::string& relative, const std::string& got);

}  // namespace quorvane::exposition::testing
