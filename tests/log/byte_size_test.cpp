/*
 * Pins down ParseByteSize with two tables: texts it must turn into an exact byte count, and texts
 * it must refuse with an exact message. Both tests walk their table the same way, naming the input
 * in each failure.
 */
#include "log/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvane::log {
namespace {

TEST(ParseByteSize, Reads) {
  struct Case {
    std::string in;
    uint64_t want;
  };
  // An i in the unit selects powers of 1024, otherwise powers of 1000: 2k is 2000, 2Ki is 2 * 1024
  // = 2048. Case, and commas in the number, make no difference.
  const Case cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"1.5 GB", 1500000000},
      {"1,024KB", 1024000},
      {"512", 512},
      {"10 mb", 10000000},
      {"0", 0},
      {"7b", 7},
      {"2k", 2000},
      {"2Ki", 2048},
      {"1gib", 1073741824},
      {"1T", 1000000000000},
      {"1tib", 1099511627776},
      {"1pb", 1000000000000000},
      {"1PiB", 1125899906842624},
      {"1E", 1000000000000000000},
      {"8eib", 9223372036854775808u},    // 2^63: the reader takes it
      {"15EiB", 17293822569102704640u},  // still below 2^64
      {"3 kb  ", 3000},                  // space around the unit
      {"1.9", 1},                        // fraction cut off, not rounded
      {"2.5k", 2500},
      {".5k", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseByteSize(c.in);
    // ASSERT leaves the test here, since *r may be read only when a value is present; later cases
    // are then skipped.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseByteSize, Refuses) {
  struct Case {
    std::string in;
    std::string reason;
  };
  // The limit is 2^64: 16EiB is 16 * 2^60, exactly one past the largest uint64_t. The 400 nines
  // exceed even a double, so the number itself fails to parse and the message differs.
  const Case cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 Mega", "unhandled size name: mega"},
      {"-5MB",
       "parsing \"\": invalid syntax"},  // a sign is not in the number run
      {"MB", "parsing \"\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {" 10MB", "parsing \"\": invalid syntax"},
      {"1.2.3MB", "parsing \"1.2.3\": invalid syntax"},
      {"1e3", "unhandled size name: e3"},  // no exponent in the number run
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"16EiB", "too large: 16EiB"},
      {"20 EB", "too large: 20 EB"},  // the whole text, unchanged
      {std::string(400, '9'),
       "parsing \"" + std::string(400, '9') + "\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseByteSize(c.in);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().Text(), c.reason);
  }
}

}  // namespace
}  // namespace quorvane::log
