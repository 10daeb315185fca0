// The duration reader: any text either fails with a message or gives a duration
// that prints back into a text that reads as the same duration.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = quorvane::ParseDuration(text);
  if (!d) {
    if (d.error().Text().empty()) std::abort();
    return 0;
  }
  auto again = quorvane::ParseDuration(quorvane::FormatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
