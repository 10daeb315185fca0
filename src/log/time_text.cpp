/*
 * Renders points in time as local-zone text in four layouts. Each formatter first splits its
 * argument with ToLocal into calendar fields and a nanosecond remainder, then joins pieces from
 * Date, Clock and Fraction or hands the fields to strftime. Offset and zone name come from that
 * same split, so they match the printed clock time.
 */
#include "log/time_text.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace quorvane::log {
namespace {

struct Split {
  struct tm tm {};
  int64_t nanos = 0;  // 0 .. 999999999, also before 1970
};

Split ToLocal(TimePoint t) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
          .count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero: half a second before 1970 gives secs 0 and frac -500000000,
  // which the borrow turns into -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  Split s;
  time_t tt = static_cast<time_t>(secs);
  localtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}

// ".5", ".12", ".000000001"; empty for a whole second.
std::string Fraction(int64_t nanos) {
  if (nanos == 0) return {};
  // The padding keeps the leading zeros that give the digits their scale: 120000000 ends as 12,
  // while 1 stays 000000001.
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Date(const struct tm& tm, char sep) {
  return fmt::format("{:04d}{}{:02d}{}{:02d}", tm.tm_year + 1900, sep,
                     tm.tm_mon + 1, sep, tm.tm_mday);
}

std::string Clock(const struct tm& tm) {
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRfc3339Nano(TimePoint t) {
  Split s = ToLocal(t);
  std::string out = Date(s.tm, '-') + "T" + Clock(s.tm) + Fraction(s.nanos);
  long off = s.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so -12600 seconds become 210 minutes and print as -03:30.
  off = std::labs(off) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

std::string FormatTimeValue(TimePoint t) {
  Split s = ToLocal(t);
  long off = s.tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off) / 60;
  return fmt::format("{} {}{} {}{:02d}{:02d} {}", Date(s.tm, '-'), Clock(s.tm),
                     Fraction(s.nanos), sign, off / 60, off % 60,
                     s.tm.tm_zone ? s.tm.tm_zone : "");
}

std::string FormatStrftime(TimePoint t, const std::string& pattern) {
  Split s = ToLocal(t);
  // strftime gives no way to tell a too-small buffer from an empty result, so
  // grow until the text fits or the size is plainly absurd.
  for (size_t cap = 64 + pattern.size() * 4; cap <= (size_t{1} << 20);
       cap *= 4) {
    std::string buf(cap, '\0');
    size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &s.tm);
    // A non-empty pattern that expands to nothing also yields 0, so it tries every size and ends
    // at the empty return below.
    if (n > 0 || pattern.empty()) {
      buf.resize(n);
      return buf;
    }
  }
  return {};
}

std::string FormatPlainStamp(TimePoint t) {
  Split s = ToLocal(t);
  return Date(s.tm, '/') + " " + Clock(s.tm);
}

}  // namespace quorvane::log
