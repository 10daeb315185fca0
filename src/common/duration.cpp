/*
 * Converts between nanosecond counts and text such as "1h30m". ParseDuration sums number and unit
 * pairs from left to right in unsigned arithmetic and applies the sign last. FormatDuration goes
 * the other way, filling a buffer from its end, with FormatFraction and FormatInt each taking the
 * current start and returning the new one.
 */
#include "common/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "common/text.h"

namespace quorvane {
namespace {

// The magnitude of the smallest int64_t, one more than the largest positive value, so a negative
// duration may reach it and a positive one may not.
constexpr uint64_t kMaxAbs = uint64_t{1} << 63;

Failure Invalid(std::string_view orig) {
  return Failure("time: invalid duration " + Quote(orig));
}

std::optional<uint64_t> UnitScale(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes, right to left ending at buf[w], the fraction of v / 10^prec without
// trailing zeros (and without the point when nothing is left); v becomes the
// integer part.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Zero needs its own branch, since the loop would write no digit for it.
size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign; "5" fails further
  // down.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap the 64 bits.
      if (v > kMaxAbs / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxAbs) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits cannot change a nanosecond count, so
    // they are ignored rather than refused.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Once a digit is dropped, all later ones must be too, or they would land in the wrong
        // decimal place. scale grows only with digits kept in f, so f / scale remains the
        // fraction.
        if (overflow) continue;
        if (f > (kMaxAbs - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxAbs) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);
    // Unit: everything up to the next digit or point.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    // The unit runs to the next digit or point, so "1h30m" yields "h" and then "m", while a space
    // would become part of the unit and make it unknown.
    if (k == 0) return Failure("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    auto unit = UnitScale(unit_text);
    if (!unit) {
      return Failure("time: unknown unit " + Quote(unit_text) +
                     " in duration " + Quote(orig));
    }
    if (v > kMaxAbs / *unit) return Invalid(orig);
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * (3600000000000 / 10) adds half an hour. The
      // cast drops anything below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(*unit) / scale));
      if (v > kMaxAbs) return Invalid(orig);
    }
    total += v;
    if (total > kMaxAbs) return Invalid(orig);
  }
  // Negated while still unsigned, so a total of 2^63 converts to the smallest int64_t without
  // signed overflow.
  if (neg) return Duration(static_cast<int64_t>(-total));
  if (total > kMaxAbs - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude even for the smallest int64_t,
  // which has no positive counterpart.
  uint64_t u =
      neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Below a second the unit shrinks: 1.2ms, 3µs, 40ns.
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // Filled right to left, so the second byte of the two-byte character goes in first.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 90500000000 it writes ".5" and leaves 90, then 90 % 60 gives
    // 30 and one minute remains: "1m30.5s". Smaller units are written even when zero, so an hour
    // reads "1h0m0s".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace quorvane
