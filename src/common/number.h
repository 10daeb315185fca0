#pragma once
// Reading decimal floating-point numbers the way quorvane's inputs write them:
// an optional sign ("+" included, which std::from_chars refuses), digits with
// an optional point and fraction, an optional exponent; nothing before or
// after. No "inf", "nan", hexadecimal or digit separators. Pure functions,
// thread-safe.

#include <string_view>

#include "common/failure.h"

namespace quorvane {

enum class NumberError { kMalformed = 1, kOutOfRange = 2 };

// The failure's text names the rejected text and the kind of error:
//   parsing "abc": invalid syntax
//   parsing "1e400": value out of range
// A magnitude too small for a double reads as 0: underflow loses nothing a
// gauge could show, so it is not worth refusing the value.
Result<double> ParseFloat(std::string_view text);

// True when the text reads by ParseFloat's grammar (no range check).
bool IsDecimalNumber(std::string_view text);

}  // namespace quorvane
