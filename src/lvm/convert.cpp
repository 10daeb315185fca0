/*
 * Turns the texts of an lvm report into doubles through four entry points. Sizes, times and plain
 * numbers share one path: trim Unicode white space, take off a unit letter where one is allowed,
 * hand the rest to ParseFloat, then multiply. Timestamps take a separate route of fixed character
 * positions, range checks and calendar arithmetic. Failures end here as a log line and a 0, so a
 * caller can't tell a rejected text from a real zero.
 */
#include "lvm/convert.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "common/duration.h"
#include "common/number.h"
#include "common/text.h"
#include "log/plain_log.h"

namespace quorvane::lvm {
namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed UTF-8 sequence at the start of `s`; length 0 when
// there is none.
std::size_t DecodeRune(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values
  // past 0x10FFFF, so neither range is accepted. Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0,
  // the no-break space.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms the lead byte alone can't reveal, such as E0 80 80; surrogates
  // are not characters either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits a trailing unit letter off `text` and returns its factor; 1 when
// there is none.
double UnitFactor(std::string_view& text, std::string_view units,
                  const double* factors) {
  if (text.empty()) return 1;
  // The position in `units` indexes `factors`, so both must list the units in the same order.
  // Matching is case-sensitive; callers lower the text first.
  auto at = units.find(text.back());
  if (at == std::string_view::npos) return 1;
  text.remove_suffix(1);
  return factors[at];
}

constexpr double kKi = 1024.0;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only, checked beforehand with AllDigits; the fields here have at most four, so
// the int can't overflow.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Counts years from March, which puts the leap day last; January and February belong to the year
  // before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, giving era -1 and yoe
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day within the March-based year: March 1 gives 0, April 1 gives (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 add up to 719468, so
  // the result is 0.
  return era * 146097 + doe - 719468;
}

struct TimeStamp {
  double seconds = 0;
  std::string reason;  // empty when it read
};

TimeStamp ReadTimeStamp(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return TimeStamp{0, fmt::format("parsing time {}: {}", Quote(s), why)};
  };
  // YYYY-MM-DD hh:mm:ss +hhmm
  // 0123456789012345678901234
  static constexpr std::string_view kForm = "want YYYY-MM-DD hh:mm:ss ±hhmm";
  // Must come first: the fixed indexes below rely on exactly 25 characters.
  if (s.size() != 25) return fail(kForm);
  const bool separators_ok = s[4] == '-' && s[7] == '-' && s[10] == ' ' &&
                             s[13] == ':' && s[16] == ':' && s[19] == ' ' &&
                             (s[20] == '+' || s[20] == '-');
  const std::string_view year = s.substr(0, 4), month = s.substr(5, 2),
                         day = s.substr(8, 2), hour = s.substr(11, 2),
                         minute = s.substr(14, 2), second = s.substr(17, 2),
                         off_hour = s.substr(21, 2),
                         off_minute = s.substr(23, 2);
  if (!separators_ok || !AllDigits(year) || !AllDigits(month) ||
      !AllDigits(day) || !AllDigits(hour) || !AllDigits(minute) ||
      !AllDigits(second) || !AllDigits(off_hour) || !AllDigits(off_minute)) {
    return fail(kForm);
  }
  const int y = Number(year), mo = Number(month), d = Number(day),
            h = Number(hour), mi = Number(minute), se = Number(second),
            oh = Number(off_hour), om = Number(off_minute);
  if (mo < 1 || mo > 12) return fail("month out of range");
  // Needs the month check above, since DaysIn uses the month as an array index.
  if (d < 1 || d > DaysIn(y, mo)) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (se > 59) return fail("second out of range");
  if (oh > 23 || om > 59) return fail("time zone offset out of range");
  // Local time is ahead of UTC for "+", so the offset is subtracted: "2024-01-01 02:00:00 +0200"
  // gives 1704067200, midnight UTC.
  const std::int64_t offset = (s[20] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  const std::int64_t unix_seconds =
      DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return TimeStamp{static_cast<double>(unix_seconds), {}};
}

}  // namespace

namespace detail {

std::string_view TrimSpace(std::string_view text) {
  char32_t c;
  while (!text.empty()) {
    std::size_t n = DecodeRune(text, c);
    if (n == 0 || !IsSpace(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation
    // byte.
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, the most a UTF-8 sequence can have.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::string_view last = text.substr(start);
    std::size_t n = DecodeRune(last, c);
    // A malformed tail decodes to a length other than its own and stops the trimming, leaving
    // those bytes in the text.
    if (n != last.size() || !IsSpace(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace detail

double parseSize(std::string_view text) {
  if (text.empty()) text = "0";
  std::string_view trimmed = detail::TrimSpace(text);
  if (!trimmed.empty() && trimmed.front() == '<') trimmed.remove_prefix(1);
  // `number` views this string, so it must live until the value is parsed and any error logged.
  const std::string lower = AsciiLower(trimmed);
  std::string_view number = lower;
  // Ordered as the letters "kgtm", not by magnitude: "-4m" finds index 3 and gives -4 * 1048576 =
  // -4194304.
  static constexpr double kFactors[] = {kKi, kKi * kKi * kKi,
                                        kKi * kKi * kKi * kKi, kKi * kKi};
  const double factor = UnitFactor(number, "kgtm", kFactors);
  auto value = ParseFloat(number);
  if (!value) {
    log::plain::Printf("Error parsing size '{}': {}\n", number,
                       value.error().Text());
    return 0;
  }
  return *value * factor;
}

double parseTime(std::string_view text) {
  const std::string lower = AsciiLower(detail::TrimSpace(text));
  std::string_view number = lower;
  // In the order of "smh": "1.5h" gives 1.5 * 3600 = 5400.
  static constexpr double kFactors[] = {1, 60, 3600};
  const double factor = UnitFactor(number, "smh", kFactors);
  auto value = ParseFloat(number);
  if (!value) {
    log::plain::Printf("Error parsing time '{}': {}\n", number,
                       value.error().Text());
    return 0;
  }
  return *value * factor;
}

double parseString(std::string_view text) {
  if (text.empty()) return 0;
  auto value = ParseFloat(detail::TrimSpace(text));
  if (!value) {
    log::plain::Println("Error convert string to float:", value.error().Text());
    return 0;
  }
  return *value;
}

double parseTimeStamp(std::string_view text) {
  if (text.empty()) return 0;
  TimeStamp t = ReadTimeStamp(text);
  // The reason decides, not the seconds, because 0 is also the valid result for 1970-01-01
  // 00:00:00 +0000.
  if (!t.reason.empty()) {
    log::plain::Println("解析时间失败:", t.reason);
    return 0;
  }
  return t.seconds;
}

}  // namespace quorvane::lvm
