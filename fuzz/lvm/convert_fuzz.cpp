// The four value conversions on arbitrary text: never a crash, at most one
// plain-log line per call, and 0 whenever a line was written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/plain_log.h"
#include "lvm/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quorvane::lvm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto convert : {parseSize, parseTime, parseString, parseTimeStamp}) {
    // Captured, so that failures do not flood standard error.
    quorvane::log::plain::ScopedCapture capture;
    const double value = convert(text);
    const auto lines = capture.Lines();
    if (lines.size() > 1) std::abort();
    if (!lines.empty() && value != 0) std::abort();
  }
  return 0;
}
