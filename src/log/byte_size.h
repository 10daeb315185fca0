#pragma once
// Reading human-readable byte sizes such as "10MB", "1.5 GiB" or "1,024KB".
// Pure function, thread-safe.

#include <cstdint>
#include <string_view>

#include "common/failure.h"

namespace quorvane::log {

// The leading run of digits, "." and "," (commas dropped) read as a decimal
// number, times the unit that follows (white space around it and case ignored):
// none or b; k kb ki kib; m mb mi mib; g gb gi gib; t tb ti tib; p pb pi pib;
// e eb ei eib, the "i" forms binary. The fraction of the product is cut off.
// Failure texts:
//   parsing "": invalid syntax          (no number in front)
//   unhandled size name: xb             (the lowered unit)
//   too large: 20EB                     (product of 2^64 or more; whole text)
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace quorvane::log
