/*
 * Checks how a 30 s key and a header in seconds combine into one deadline, with half a second
 * taken off the header first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "server/server.h"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;

// "10" gives 10 - 0.5 = 9.5 s and wins, while "120" gives 119.5 s and loses to the key. A header
// that does not parse, is not finite or leaves nothing above zero falls back to the key.
TEST(ScrapeDeadline, TheSmallerOfTheKeyAndTheHeaderLessHalfASecond) {
  const struct {
    std::string name;
    std::optional<std::string> header;
    Duration want;
  } cases[] = {
      {"no header", std::nullopt, 30s},
      {"Prometheus' default", "10", 9500ms},
      {"a fraction", "2.25", 1750ms},
      {"above the key", "120", 30s},
      {"exactly the key and a half", "30.5", 30s},
      {"half a second is no deadline", "0.5", 30s},
      {"zero", "0", 30s},
      {"negative", "-3", 30s},
      {"not a number", "ten", 30s},
      {"trailing text", "10s", 30s},
      {"empty", "", 30s},
      {"infinite", "inf", 30s},
      {"not a number at all", "nan", 30s},
      {"huge", "1e300", 30s},
      {"exponent", "1e1", 9500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(ScrapeDeadline(30s, header), c.want);
  }
}

}  // namespace
}  // namespace quorvane::server
