/*
 * Runs the LVM text-to-number conversions over tables of inputs and checks both the number
 * returned and the message logged. RunTable feeds each row to one conversion while a fresh capture
 * holds the plain log, so a stray or missing message fails a row just as a wrong number does.
 * Refused input yields 0 with one log line, and accepted input logs nothing, so the line is what
 * tells a refusal from a real zero. The white space trimming in detail is tested apart, on raw
 * UTF-8 bytes.
 */
#include "lvm/convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log/plain_log.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

using testing::Lines;

// One row of a conversion table. A want of 0 with an empty line means the text is accepted as
// zero; a want of 0 with a line means it is refused.
struct Case {
  std::string name;
  std::string in;
  // Compared with EXPECT_EQ, so it must match to the last bit, with no tolerance: "<1.82t" has to
  // give exactly the double nearest to 1.82 * 1024^4 = 2001111162552.32.
  double want;
  // The plain-log line, or empty for none.
  std::string line;
};

// Takes the conversion as a std::function so that one loop serves all four parsers; the name is
// used just for the failure trace.
void RunTable(const char* conversion,
              const std::function<double(std::string_view)>& fn,
              const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(conversion) + " " + c.name);
    // Must be set up before the call to fn, and anew for each row, or a message of one row would
    // be counted against the next.
    log::plain::ScopedCapture capture;
    EXPECT_EQ(fn(c.in), c.want);
    // The streamed front() is evaluated only when the expectation fails, which is when there is a
    // first line to show.
    if (c.line.empty()) {
      EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front();
    } else {
      // Comparing the whole list demands exactly one line, so a message logged twice fails too.
      EXPECT_EQ(Lines(capture), std::vector<std::string>{c.line});
    }
  }
}

// Units are powers of 1024 in either case: "1.5G" is 1.5 * 1024^3 = 1610612736. One leading "<"
// and one trailing unit are taken off, and the message quotes what is left, lowered: "<<1k" leaves
// "<1", and "1kk" leaves "1k". White space around the text is ignored but not before the unit, so
// "1.00 g" leaves "1.00 " and is refused. An empty text is a silent 0, while one of only spaces is
// refused.
TEST(Convert, ParseSize) {
  RunTable(
      "parseSize", parseSize,
      {
          {"empty", "", 0, ""},
          {"zero", "0", 0, ""},
          {"bytes", "512", 512, ""},
          {"kib", "1.00k", 1024, ""},
          {"mib", "4.00m", 4194304, ""},
          {"upper mib", "2.00M", 2097152, ""},
          {"gib", "500.00g", 536870912000, ""},
          {"upper gib", "1.5G", 1610612736, ""},
          {"less than tib", "<1.82t", 2001111162552.32, ""},
          {"spaces around", "  8.00m  ", 8388608, ""},
          {"negative", "-4m", -4194304, ""},
          {"exponent", "1E3K", 1024000, ""},
          {"plus sign", "+1.5k", 1536, ""},
          {"lvm's trailing space", "0 ", 0, ""},
          {"unicode spaces", "\u00a0\u30001.00k\u2028", 1024, ""},
          {"space before unit", "1.00 g", 0,
           "Error parsing size '1.00 ': parsing \"1.00 \": invalid syntax"},
          {"peta is no unit", "10.00p", 0,
           "Error parsing size '10.00p': parsing \"10.00p\": invalid syntax"},
          {"unknown letter lowered", "1.5X", 0,
           "Error parsing size '1.5x': parsing \"1.5x\": invalid syntax"},
          {"byte suffix", "512B", 0,
           "Error parsing size '512b': parsing \"512b\": invalid syntax"},
          {"lone less-than", "<", 0,
           "Error parsing size '': parsing \"\": invalid syntax"},
          {"only spaces", "   ", 0,
           "Error parsing size '': parsing \"\": invalid syntax"},
          {"lone unit", "k", 0,
           "Error parsing size '': parsing \"\": invalid syntax"},
          {"two less-thans", "<<1k", 0,
           "Error parsing size '<1': parsing \"<1\": invalid syntax"},
          {"two units", "1kk", 0,
           "Error parsing size '1k': parsing \"1k\": invalid syntax"},
          {"out of range", "1e400k", 0,
           "Error parsing size '1e400': parsing \"1e400\": value out of range"},
      });
}

// The result is in seconds, with s, m and h as units: "1.5h" is 1.5 * 3600 = 5400. It differs from
// parseSize in two ways that are easy to break when sharing code: an empty text is refused with a
// message, and a leading "<" is left in the number, so "<2m" fails on "<2".
TEST(Convert, ParseTime) {
  RunTable(
      "parseTime", parseTime,
      {
          {"seconds", "30s", 30, ""},
          {"minutes", "2m", 120, ""},
          {"hours", "1.5h", 5400, ""},
          {"plain", "42", 42, ""},
          {"spaces and upper case", " 10S ", 10, ""},
          {"fraction of minutes", "1.00m", 60, ""},
          {"empty", "", 0,
           "Error parsing time '': parsing \"\": invalid syntax"},
          {"days are no unit", "5d", 0,
           "Error parsing time '5d': parsing \"5d\": invalid syntax"},
          {"lone unit", "s", 0,
           "Error parsing time '': parsing \"\": invalid syntax"},
          {"less-than stays", "<2m", 0,
           "Error parsing time '<2': parsing \"<2\": invalid syntax"},
          {"out of range", "1e999h", 0,
           "Error parsing time '1e999': parsing \"1e999\": value out of range"},
      });
}

// No unit is known here, so "1.00m" is refused whole. As with sizes, the empty text is a silent 0
// and blanks alone are an error. The message quotes the trimmed text once, where the other two
// number parsers quote it twice.
TEST(Convert, ParseString) {
  RunTable(
      "parseString", parseString,
      {
          {"empty", "", 0, ""},
          {"integer", "42", 42, ""},
          {"spaces around", "  3.5 ", 3.5, ""},
          {"negative", "-1", -1, ""},
          {"exponent", "1e3", 1000, ""},
          {"plus sign", "+2", 2, ""},
          {"letters", "abc", 0,
           "Error convert string to float: parsing \"abc\": invalid syntax"},
          {"a size", "1.00m", 0,
           "Error convert string to float: parsing \"1.00m\": invalid syntax"},
          {"only spaces", "  ", 0,
           "Error convert string to float: parsing \"\": invalid syntax"},
          {"out of range", "1e400", 0,
           "Error convert string to float: parsing \"1e400\": value out of "
           "range"},
      });
}

// The offset is subtracted to reach UTC: 10:20:30 +0800 is 02:20:30 UTC, so its result is 28800
// less than that of the same clock time at +0000. Nothing is trimmed, so one blank at either end
// is refused.
TEST(Convert, ParseTimeStamp) {
  // The reason given when the text does not have the right shape. A text of the right shape with
  // an impossible value, such as month 13 or offset +2400, names the field that is out of range
  // instead.
  const std::string form = "want YYYY-MM-DD hh:mm:ss \u00b1hhmm";
  RunTable(
      "parseTimeStamp", parseTimeStamp,
      {
          {"empty", "", 0, ""},
          {"east of utc", "2023-05-04 10:20:30 +0800", 1683166830, ""},
          {"utc", "2023-05-04 10:20:30 +0000", 1683195630, ""},
          {"west with minutes", "2024-01-15 09:05:07 -0530", 1705329307, ""},
          {"epoch", "1970-01-01 00:00:00 +0000", 0, ""},
          {"before the epoch", "1969-12-31 23:59:59 +0000", -1, ""},
          {"leap day", "2024-02-29 00:00:00 +0000", 1709164800, ""},
          {"leap day of 2000", "2000-02-29 12:00:00 +0000", 951825600, ""},
          {"last second of a day", "2023-12-31 23:59:59 -2359", 1704153539, ""},
          {"no offset", "2023-05-04 10:20:30", 0,
           "解析时间失败: parsing time \"2023-05-04 10:20:30\": " + form},
          {"iso form", "2023-05-04T10:20:30+08:00", 0,
           "解析时间失败: parsing time \"2023-05-04T10:20:30+08:00\": " + form},
          {"leading space", " 2023-05-04 10:20:30 +0800", 0,
           "解析时间失败: parsing time \" 2023-05-04 10:20:30 +0800\": " +
               form},
          {"trailing space", "2023-05-04 10:20:30 +0800 ", 0,
           "解析时间失败: parsing time \"2023-05-04 10:20:30 +0800 \": " +
               form},
          {"no such day", "2023-02-30 10:20:30 +0800", 0,
           "解析时间失败: parsing time \"2023-02-30 10:20:30 +0800\": day out "
           "of range"},
          {"no leap day in 2023", "2023-02-29 10:20:30 +0800", 0,
           "解析时间失败: parsing time \"2023-02-29 10:20:30 +0800\": day out "
           "of range"},
          {"no leap day in 2100", "2100-02-29 10:20:30 +0800", 0,
           "解析时间失败: parsing time \"2100-02-29 10:20:30 +0800\": day out "
           "of range"},
          {"day zero", "2023-05-00 10:20:30 +0800", 0,
           "解析时间失败: parsing time \"2023-05-00 10:20:30 +0800\": day out "
           "of range"},
          {"month 13", "2023-13-04 10:20:30 +0800", 0,
           "解析时间失败: parsing time \"2023-13-04 10:20:30 +0800\": month "
           "out of range"},
          {"hour 24", "2023-05-04 24:00:00 +0800", 0,
           "解析时间失败: parsing time \"2023-05-04 24:00:00 +0800\": hour out "
           "of range"},
          {"minute 60", "2023-05-04 10:60:30 +0800", 0,
           "解析时间失败: parsing time \"2023-05-04 10:60:30 +0800\": minute "
           "out of range"},
          {"leap second", "2023-05-04 10:20:60 +0800", 0,
           "解析时间失败: parsing time \"2023-05-04 10:20:60 +0800\": second "
           "out of range"},
          {"offset beyond a day", "2023-05-04 10:20:30 +2400", 0,
           "解析时间失败: parsing time \"2023-05-04 10:20:30 +2400\": time "
           "zone offset out of range"},
          {"one-digit hour", "2023-05-04 9:20:30 +0800", 0,
           "解析时间失败: parsing time \"2023-05-04 9:20:30 +0800\": " + form},
          {"fraction of a second", "2023-05-04 10:20:30.5 +0800", 0,
           "解析时间失败: parsing time \"2023-05-04 10:20:30.5 +0800\": " +
               form},
          {"signless offset", "2023-05-04 10:20:30 0800x", 0,
           "解析时间失败: parsing time \"2023-05-04 10:20:30 0800x\": " + form},
          {"letters for digits", "2023-0a-04 10:20:30 +0800", 0,
           "解析时间失败: parsing time \"2023-0a-04 10:20:30 +0800\": " + form},
      });
}

// White space is matched as whole UTF-8 sequences, not single bytes. U+3000 is E3 80 80, so the
// lone pair E3 80 must stay, and C2, which begins both U+0085 and U+00A0, must not be cut off when
// a plain blank follows it.
TEST(Convert, TrimSpace) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\u0085x\u00a0", "x"},
      {"\u1680\u2000\u200a x \u202f\u205f\u3000", "x"},
      {"\u200bx\u200b",
       "\u200bx\u200b"},     // zero width space is not white space
      {"x\xff ", "x\xff"},   // an invalid byte ends the trim
      {"\xc2 x", "\xc2 x"},  // a truncated sequence is no space
      {"\xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorvane::lvm
