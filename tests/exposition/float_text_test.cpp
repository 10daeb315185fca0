/*
 * Checks the double-to-text conversion against Go's shortest 'g' form. A fixed table covers
 * hand-picked values, and a random sweep derives the expected digit count and the choice of
 * exponent form from std::to_chars. GoFloat keeps the sign of zero, while FormatSampleValue,
 * reached through a local helper, writes a plain 0.
 */
#include "exposition/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace quorvane::exposition {
namespace {

std::string Sample(double v) {
  // FormatSampleValue returns the length it wrote into buf, and the string is built from that
  // length, so no terminator is needed.
  char buf[kMaxFloatText];
  return std::string(buf, FormatSampleValue(v, buf));
}

// What Go's strconv.FormatFloat(v, 'g', -1, 64) prints.
TEST(GoFloat, MatchesGoShortestG) {
  struct Case {
    double in;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1048576, "1.048576e+06"},
      {4194304, "4.194304e+06"},
      {1234567, "1.234567e+06"},
      {1.5e6, "1.5e+06"},
      {9999995, "9.999995e+06"},
      {1e15, "1e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0 / 3, "33.333333333333336"},
      {123.456, "123.456"},
      {123456.7, "123456.7"},
      {999999.5, "999999.5"},
      {1234567.8, "1.2345678e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00015, "0.00015"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {-1.5e-07, "-1.5e-07"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoFloat(c.in), c.want);
  }
}

TEST(GoFloat, SampleValueWritesNegativeZeroAsZero) {
  EXPECT_EQ(GoFloat(-0.0), "-0");
  EXPECT_EQ(Sample(-0.0), "0");
  EXPECT_EQ(Sample(0.0), "0");
  EXPECT_EQ(Sample(-1), "-1");
  EXPECT_EQ(Sample(std::numeric_limits<double>::infinity()), "+Inf");
}

// Every finite double reads back exactly, with no more digits than the shortest
// form needs, and the exponent form exactly when Go would choose it.
TEST(GoFloat, RoundTripsShortestOverRandomDoubles) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Odd rounds keep raw random bits, which can give subnormals, huge exponents and NaN. Even
    // rounds replace them with whole numbers, shifted right by 0 to 63 bits so that small and
    // large magnitudes both occur.
    double v = std::bit_cast<double>(rng());
    if (i % 2 == 0)
      v = static_cast<double>(static_cast<int64_t>(rng() >> (rng() % 64)));
    if (!std::isfinite(v)) continue;
    std::string s = GoFloat(v);
    ASSERT_LE(s.size(), kMaxFloatText);
    double back = std::strtod(s.c_str(), nullptr);
    // Comparing bits rather than values also catches a lost sign on zero.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << s;

    char sci[64];
    // Without a precision, to_chars gives the shortest digits that read back, so it serves as the
    // reference.
    auto res =
        std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string ref(sci, res.ptr);
    size_t e = ref.find('e');
    int exp = std::atoi(ref.c_str() + e + 1);
    size_t digits = 0;
    for (size_t k = 0; k < e; ++k) digits += ref[k] >= '0' && ref[k] <= '9';
    bool want_e = v != 0 && (exp < -4 || exp >= 6);
    ASSERT_EQ(s.find('e') != std::string::npos, want_e) << s;
    size_t got_digits = 0;
    bool leading = true;
    for (char c : s.substr(0, s.find('e'))) {
      if (c < '0' || c > '9') continue;
      // Leading zeros only hold places: 0.00012 counts as 2 digits.
      if (leading && c == '0') continue;
      leading = false;
      ++got_digits;
    }
    // Zero is skipped, since its digits all count as leading zeros while the reference 0e+00 has
    // one.
    if (v != 0) {
      // %f forms of whole numbers keep their trailing zeros ("100").
      size_t zeros = 0;
      // For 100 the reference is 1e+02: one digit and exponent 2, so 3 - 1 = 2 zeros are added and
      // the expected count is 3.
      if (!want_e && exp + 1 > static_cast<int>(digits))
        zeros = exp + 1 - digits;
      ASSERT_EQ(got_digits, digits + zeros) << s << " vs " << ref;
    }
  }
}

}  // namespace
}  // namespace quorvane::exposition
