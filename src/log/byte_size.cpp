/*
 * Turns a size text into a byte count in one pass: the numeric run in front is parsed as a double,
 * the rest is trimmed, lowered and looked up as a unit, and the product is range-checked before it
 * becomes an integer. The first step that fails decides the error.
 */
#include "log/byte_size.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "common/number.h"

namespace quorvane::log {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a trimmed, lowered unit. The table is static, so the returned pointer stays valid after
// the call; null means an unknown unit.
const std::pair<std::string_view, double>* FindUnit(std::string_view unit) {
  constexpr double kK = 1000.0, kKi = 1024.0;
  static constexpr std::array<std::pair<std::string_view, double>, 26> kUnits{{
      {"", 1},
      {"b", 1},
      {"k", kK},
      {"kb", kK},
      {"ki", kKi},
      {"kib", kKi},
      {"m", kK * kK},
      {"mb", kK * kK},
      {"mi", kKi * kKi},
      {"mib", kKi * kKi},
      {"g", kK * kK * kK},
      {"gb", kK * kK * kK},
      {"gi", kKi * kKi * kKi},
      {"gib", kKi * kKi * kKi},
      {"t", kK * kK * kK * kK},
      {"tb", kK * kK * kK * kK},
      {"ti", kKi * kKi * kKi * kKi},
      {"tib", kKi * kKi * kKi * kKi},
      {"p", kK * kK * kK * kK * kK},
      {"pb", kK * kK * kK * kK * kK},
      {"pi", kKi * kKi * kKi * kKi * kKi},
      {"pib", kKi * kKi * kKi * kKi * kKi},
      {"e", kK * kK * kK * kK * kK * kK},
      {"eb", kK * kK * kK * kK * kK * kK},
      {"ei", kKi * kKi * kKi * kKi * kKi * kKi},
      {"eib", kKi * kKi * kKi * kKi * kKi * kKi},
  }};
  for (const auto& u : kUnits) {
    if (u.first == unit) return &u;
  }
  return nullptr;
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t run = 0;
  // No sign, space or exponent belongs to the run: "-1" and " 1" leave the number empty, and "1e6"
  // leaves the unit "e6", which is unknown.
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') ||
                               text[run] == '.' || text[run] == ',')) {
    ++run;
  }
  std::string number;
  for (char c : text.substr(0, run)) {
    if (c != ',') number += c;
  }
  Result<double> value = ParseFloat(number);
  if (!value) return value.error();

  std::string unit(TrimSpace(text.substr(run)));
  for (char& c : unit)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto* found = FindUnit(unit);
  if (!found) return Failure("unhandled size name: " + unit);

  double bytes = *value * found->second;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Must come before the cast, which is undefined for values that don't fit. Written negated so
  // that NaN fails too. "16EiB" is exactly 2^64 and is refused; "1.5KiB" gives 1536.
  if (!(bytes < kTwoTo64)) return Failure("too large: " + std::string(text));
  return static_cast<uint64_t>(bytes);
}

}  // namespace quorvane::log
