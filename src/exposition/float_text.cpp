#include "exposition/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvane::exposition {
namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536"
    "37383940414243444546474849505152535455565758596061626364656667686970717273"
    "7475767778798081828384858687888990919293949596979899";

// Decimal digits of v (v > 0) at `out`; returns their count.
int WriteDigits(uint64_t v, char* out) {
  char tmp[20];
  char* p = tmp + sizeof tmp;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + (v % 100) * 2, 2);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + v * 2, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  int n = static_cast<int>(tmp + sizeof tmp - p);
  std::memcpy(out, p, static_cast<size_t>(n));
  return n;
}

// %e form from the significant digits and the decimal exponent.
char* WriteE(const char* digits, int nd, int exp, char* out) {
  *out++ = digits[0];
  if (nd > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<size_t>(nd - 1));
    out += nd - 1;
  }
  *out++ = 'e';
  if (exp < 0) {
    *out++ = '-';
    exp = -exp;
  } else {
    *out++ = '+';
  }
  if (exp < 10) {
    *out++ = '0';
    *out++ = static_cast<char>('0' + exp);
  } else if (exp < 100) {
    std::memcpy(out, kDigitPairs + exp * 2, 2);
    out += 2;
  } else {
    *out++ = static_cast<char>('0' + exp / 100);
    std::memcpy(out, kDigitPairs + (exp % 100) * 2, 2);
    out += 2;
  }
  return out;
}

// %f form: dp is the position of the decimal point relative to the digits.
char* WriteF(const char* digits, int nd, int dp, char* out) {
  if (dp <= 0) {
    *out++ = '0';
  } else {
    int whole = dp < nd ? dp : nd;
    std::memcpy(out, digits, static_cast<size_t>(whole));
    out += whole;
    for (int i = whole; i < dp; ++i) *out++ = '0';
  }
  if (nd > dp) {
    *out++ = '.';
    for (int i = dp; i < 0; ++i) *out++ = '0';
    int from = dp > 0 ? dp : 0;
    std::memcpy(out, digits + from, static_cast<size_t>(nd - from));
    out += nd - from;
  }
  return out;
}

// The %e/%f choice of the shortest 'g' form, which Prometheus' own client
// libraries print.
char* WriteG(const char* digits, int nd, int exp, char* out) {
  if (exp < -4 || exp >= 6) return WriteE(digits, nd, exp, out);
  return WriteF(digits, nd, exp + 1, out);
}

}  // namespace

char* FormatGoFloat(double v, char* out) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  if (std::signbit(v)) {
    *out++ = '-';
    v = -v;
  }
  if (v == 0) {
    *out++ = '0';
    return out;
  }
  // Whole numbers below 2^53 are exact, so their shortest digits are their own
  // digits without trailing zeros: no need for the general conversion.
  if (v < 9007199254740992.0 && v == std::floor(v)) {
    char digits[20];
    int n = WriteDigits(static_cast<uint64_t>(v), digits);
    int exp = n - 1;
    if (exp < 6) {
      std::memcpy(out, digits, static_cast<size_t>(n));
      return out + n;
    }
    while (n > 1 && digits[n - 1] == '0') --n;
    return WriteE(digits, n, exp, out);
  }
  // The shortest round-trip digits, in scientific form: "d.ddde±xx".
  char sci[kMaxFloatText];
  auto [end, ec] =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  (void)ec;  // a double always fits in 32 characters
  char digits[20];
  int nd = 0;
  const char* p = sci;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  return WriteG(digits, nd, exp, out);
}

char* FormatSampleValue(double v, char* out) {
  if (v == 0) {  // -0 too
    *out = '0';
    return out + 1;
  }
  return FormatGoFloat(v, out);
}

std::string GoFloat(double v) {
  char buf[kMaxFloatText];
  return std::string(buf, FormatGoFloat(v, buf));
}

}  // namespace quorvane::exposition
