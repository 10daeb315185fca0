#pragma once
// Turning report texts into gauge values. None of the four fails outward: a
// text that does not read gives 0 and, unless it is empty where noted, one line
// on the plain log naming the rejected text and why. Numbers read as decimal
// floating point with an optional sign ("+1.5" included), as a whole, without
// white space inside.
//
// Stateless; thread-safe.

#include <string_view>

namespace quorvane::lvm {

// Bytes, from lvm's size texts: "512", "1.00k", "<1.82t", "-4m". An empty text
// reads as 0; white space at both ends and one leading "<" are dropped; the
// unit letters k, m, g, t (either case) are powers of 1024. Failure line:
//   Error parsing size '<number text>': <reason>
double parseSize(std::string_view text);

// Seconds, from "30s", "2m", "1.5h" or a plain number. Failure line (an empty
// text included):
//   Error parsing time '<number text>': <reason>
double parseTime(std::string_view text);

// The number as written, white space at both ends dropped; empty gives 0
// silently. Failure line:
//   Error convert string to float: <reason>
double parseString(std::string_view text);

// Unix time in seconds from "YYYY-MM-DD hh:mm:ss ±hhmm" exactly (two-digit
// hour, whole seconds, no white space around); empty gives 0 silently.
// Failure line:
//   解析时间失败: <reason>
double parseTimeStamp(std::string_view text);

namespace detail {

// White space as Unicode defines it, removed at both ends of UTF-8 text: any
// space lvm or a name on disk carries must not reach a value.
std::string_view TrimSpace(std::string_view text);

}  // namespace detail
}  // namespace quorvane::lvm
