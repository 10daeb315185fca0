#pragma once
// Cutting a text a client chose before it goes into a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// `text` cut to at most `max` bytes at a UTF-8 character boundary, with
// "..." in place of what was cut (within the `max` bytes).
std::string CutText(std::string_view text, std::size_t max);

}  // namespace quorvane
