/*
 * Checks a text against a strict decimal grammar and converts it only then, so that forms the
 * converter alone would take, such as "inf" or "nan", are refused as malformed.
 */
#include "common/number.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvane {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Failure NumberFailure(std::string_view text, NumberError kind) {
  const char* what =
      kind == NumberError::kMalformed ? "invalid syntax" : "value out of range";
  // The code is the NumberError value in the generic category, which also holds errno values, so
  // read it as a NumberError only on failures from ParseFloat.
  return Failure(
      fmt::format("parsing \"{}\": {}", text, what),
      std::error_code(static_cast<int>(kind), std::generic_category()));
}

}  // namespace

bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point count together: "5." and ".5" pass, "." and "+" do not.
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

Result<double> ParseFloat(std::string_view text) {
  if (!IsDecimalNumber(text))
    return NumberFailure(text, NumberError::kMalformed);
  std::string_view body = text;
  // The grammar check has already refused an empty text, so front() has a character to read.
  if (body.front() == '+') body.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(),
                                   value, std::chars_format::general);
  if (ec == std::errc() && ptr == body.data() + body.size()) return value;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an
    // error.
    std::string copy(body);
    double v = std::strtod(copy.c_str(), nullptr);
    // "1e400" comes back infinite and fails; "1e-400" comes back as 0 and is returned.
    if (std::isinf(v)) return NumberFailure(text, NumberError::kOutOfRange);
    return v;
  }
  return NumberFailure(text, NumberError::kMalformed);
}

}  // namespace quorvane
