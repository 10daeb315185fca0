/*
 * Fetches LVM reports and reads special texts in their fields as numbers. AcquireReport also notes
 * when the first report since the last reset finished; that time is kept per thread, so reset,
 * fetch and read must share one thread.
 */
#include "collector/family.h"

#include <utility>

#include "log/plain_log.h"

namespace quorvane::collector::detail {
namespace {
thread_local std::optional<std::chrono::steady_clock::time_point>
    first_report_end;
}  // namespace

void ResetFirstReportEnd() { first_report_end.reset(); }

std::optional<std::chrono::steady_clock::time_point> FirstReportEnd() {
  return first_report_end;
}

std::optional<std::vector<lvm::LvmInfo>> AcquireReport(
    const lvm::ReportSource& source, exposition::MetricSink& sink) {
  auto report = source();
  // Set before the error check, so a failed report counts too; later reports leave it alone.
  if (!first_report_end) first_report_end = std::chrono::steady_clock::now();
  if (!report) {
    log::plain::Println("Error get JSON:", report.error().Text());
    sink.ReportError(report.error().Wrap("Error get JSON"));
    return std::nullopt;
  }
  return std::move(*report);
}

double BinaryFlag(std::string_view text) {
  if (text.empty() || text == "0") return 0;
  // Unknown maps to -1, apart from off (0) and on (1).
  if (text == "unknown" || text == "-1") return -1;
  return 1;
}

double ReadReadAhead(std::string_view text) {
  if (text.empty()) return 0;
  if (text == "auto") return -1;
  return lvm::parseSize(text);
}

double ReadMdaCopies(std::string_view text) {
  if (text.empty() || text == "unmanaged") return 0;
  return lvm::parseString(text);
}

}  // namespace quorvane::collector::detail
