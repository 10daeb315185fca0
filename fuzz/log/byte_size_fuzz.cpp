// Any text: ParseByteSize either fails or gives a count that the same text with
// its unit in upper case also gives.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/byte_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = quorvane::log::ParseByteSize(text);
  std::string upper = text;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto u = quorvane::log::ParseByteSize(upper);
  if (r.has_value() != u.has_value()) std::abort();
  if (r && *r != *u) std::abort();
  if (!r && r.error().Text().empty()) std::abort();
  return 0;
}
