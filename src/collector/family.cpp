#include "collector/family.h"

#include <utility>

#include "log/plain_log.h"

namespace quorvane::collector::detail {

std::optional<std::vector<lvm::LvmInfo>> AcquireReport(
    const lvm::ReportSource& source, exposition::MetricSink& sink) {
  auto report = source();
  if (!report) {
    log::plain::Println("Error get JSON:", report.error().Text());
    sink.ReportError(report.error().Wrap("Error get JSON"));
    return std::nullopt;
  }
  return std::move(*report);
}

double BinaryFlag(std::string_view text) {
  if (text.empty() || text == "0") return 0;
  if (text == "unknown" || text == "-1") return -1;
  return 1;
}

}  // namespace quorvane::collector::detail
