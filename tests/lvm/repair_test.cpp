/*
 * Checks that a damaged lvm report can be turned into JSON the decoder accepts, without touching
 * text that merely looks damaged. A table runs small inputs through RepairReport and compares the
 * output bytes and both counters. Whole reports then take the full path: DecodeReport refuses
 * them, RepairReport fills a buffer, and that buffer is moved into DecodeReport, which must find
 * the logical volume.
 */
#include "lvm/repair.h"

#include <gtest/gtest.h>

#include <string>

#include "lvm/decode.h"

namespace quorvane::lvm {
namespace {

// A line goes, break included, when its first character after the blanks is a letter. A comma goes
// when nothing but blanks and line breaks separates it from a closing bracket or brace, and those
// blanks stay: {"a": 1 , } keeps both of its spaces.
TEST(RepairReport, DropsTextLinesAndCommasBeforeClosers) {
  const struct {
    std::string name, in, out;
    std::size_t lines, commas;
  } cases[] = {
      {"untouched", "{\"a\": [1, 2]}\n", "{\"a\": [1, 2]}\n", 0, 0},
      {"a warning line",
       "{\n  Ignoring supplied major 253 number.\n\"a\": 1\n}",
       "{\n\"a\": 1\n}", 1, 0},
      {"a last line without its break", "{}\nWARNING: x", "{}\n", 1, 0},
      {"blanks before the letter", "\t  x\n[]\n", "[]\n", 1, 0},
      {"lines that start otherwise stay", "  \"k\": 1\n  }\n  7\n",
       "  \"k\": 1\n  }\n  7\n", 0, 0},
      {"comma before a bracket", "[1,\n  ]", "[1\n  ]", 0, 1},
      {"comma before a brace", "{\"a\": 1 , }", "{\"a\": 1  }", 0, 1},
      {"commas inside strings stay", "[\"a,]\", \"b\\\",}\"]",
       "[\"a,]\", \"b\\\",}\"]", 0, 0},
      {"both at once",
       "{\"log\": [\n  {\"x\": \"1\"},\n  ]\n  Some warning\n}\n",
       "{\"log\": [\n  {\"x\": \"1\"}\n  ]\n}\n", 1, 1},
      {"a comma before another comma stays", "[1,,]", "[1,]", 0, 1},
      {"empty", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaddedBytes out;
    const Repair r = RepairReport(c.in, out);
    EXPECT_EQ(out.view(), c.out);
    EXPECT_EQ(r.lines_dropped, c.lines);
    EXPECT_EQ(r.commas_removed, c.commas);
    EXPECT_EQ(r.changed(), c.lines + c.commas > 0);
  }
}

// The two shapes lvm 2.03.16 was seen to write, in the layout it writes.
TEST(RepairReport, LvmsOwnDamageDecodesOnceRepaired) {
  const std::string fixed_major =
      "  {\n"
      "      \"report\": [\n"
      "          {\n"
      "              \"lv\": [\n"
      "  Ignoring supplied major 253 number - kernel assigns major numbers "
      "dynamically.\n"
      "                  {\"lv_uuid\":\"u1\", \"lv_major\":\"253\"}\n"
      "              ]\n"
      "          }\n"
      "      ]\n"
      "  }\n";
  // The comma on a line of its own stays, since a key follows it; the one after the log entry
  // goes, since a bracket does.
  const std::string command_log =
      "  {\n"
      "      \"report\": [\n"
      "          {\n"
      "              \"lv\": [\n"
      "                  {\"lv_uuid\":\"u1\"}\n"
      "              ]\n"
      "          }\n"
      "      ]\n"
      "      ,\n"
      "      \"log\": [\n"
      "          {\"log_seq_num\":\"1\", \"log_type\":\"status\"},\n"
      "      ]\n"
      "  }\n";
  for (const std::string& damaged : {fixed_major, command_log}) {
    // Without this check the test would also pass on text that needs no repair.
    ASSERT_TRUE(DecodeReport(damaged).has_error());
    PaddedBytes out;
    const Repair r = RepairReport(damaged, out);
    EXPECT_TRUE(r.changed());
    auto decoded = DecodeReport(std::move(out));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(GetLvInfo(decoded->Report).at(0).Lv_uuid, "u1");
  }
}

}  // namespace
}  // namespace quorvane::lvm
