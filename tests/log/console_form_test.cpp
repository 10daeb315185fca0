/*
 * Pins the exact text that FormatConsole returns for an Entry, in both of its forms. Each test
 * builds entries with MakeEntry, formats them and compares the whole string, so a changed space,
 * quote or escape code fails a row. The second argument selects the form: false gives key=value
 * text and true gives the coloured one. The rows share no state, apart from the time zone that the
 * key=value test pins for its whole run.
 */
#include "log/console_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_util.h"

namespace quorvane::log {
namespace {

// The time is the current one, yet no expected string holds it, so these tests also show that
// neither form prints the entry's own time.
Entry MakeEntry(Level level, std::string message, Fields fields = {}) {
  Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  return e;
}

TEST(ConsoleForm, Quoting) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
      {"0.0.0.0", "0.0.0.0"},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"127.0.0.1:8080", "\"127.0.0.1:8080\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\n", "\"line\\n\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\x7f", "\"bell\\x7f\""},
      {"gr\xC3\xBC\xC3\x9F",
       "\"gr\xC3\xBC\xC3\x9F\""},  // printable UTF-8 stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(
        FormatConsole(MakeEntry(Level::kInfo, "m", {{"v", c.value}}), false),
        "level=info msg=m v=" + c.shown + "\n");
  }
}

TEST(ConsoleForm, KeyValueLines) {
  test::ScopedTz tz("UTC0");
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // Names are sorted after clashing ones get their prefix, which is why b comes before
  // fields.level. A line break at the end of a message is kept here as an escaped \n, while the
  // coloured form drops it.
  const Case cases[] = {
      {"version_line", MakeEntry(Level::kInfo, "quorvane version: 1.0.0\n"),
       "level=info msg=\"quorvane version: 1.0.0\\n\"\n"},
      {"empty_message_left_out",
       MakeEntry(Level::kWarning, "", {{"a", std::string("1")}}),
       "level=warning a=1\n"},
      {"fields_sorted",
       MakeEntry(
           Level::kError, "Failed",
           {{"zeta", std::string("z")}, {"alpha", int64_t{3}}, {"mid", true}}),
       "level=error msg=Failed alpha=3 mid=true zeta=z\n"},
      {"clashing_names_prefixed",
       MakeEntry(Level::kDebug, "m",
                 {{"msg", std::string("x")},
                  {"level", std::string("y")},
                  {"time", std::string("z")},
                  {"b", std::string("w")}}),
       "level=debug msg=m b=w fields.level=y fields.msg=x fields.time=z\n"},
      {"value_kinds",
       MakeEntry(Level::kInfo, "m",
                 {{"err", ErrorValue{"open /x: no such file or directory"}},
                  {"d1", 0.25},
                  {"d2", 1e6},
                  {"d3", 123456.0},
                  {"d4", 1.5e-7},
                  {"n", int64_t{-7}},
                  {"t", TimePoint(std::chrono::seconds(1714973101))}}),
       "level=info msg=m d1=0.25 d2=1e+06 d3=123456 d4=1.5e-07 "
       "err=\"open /x: no such file or directory\" n=-7 "
       "t=\"2024-05-06 05:25:01 +0000 UTC\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsole(c.entry, false), c.want);
  }
}

TEST(ConsoleForm, Coloured) {
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // Messages are filled up to 44 characters: "abcd" takes 40 spaces and the single two-byte
  // character in the UTF-8 row takes 43. One space follows the padding and each field brings its
  // own leading space, hence two spaces before the first field and one before the line end when
  // there are no fields.
  const std::string pad40(40, ' ');
  // Field names take the colour of the level, as the error rows show with code 31 on both.
  const Case cases[] = {
      {"info", MakeEntry(Level::kInfo, "abcd"),
       "\x1b[36mINFO\x1b[0m abcd" + pad40 + " \n"},
      {"warning_cut_to_four", MakeEntry(Level::kWarning, "abcd"),
       "\x1b[33mWARN\x1b[0m abcd" + pad40 + " \n"},
      {"error_with_fields_sorted",
       MakeEntry(Level::kError, "abcd",
                 {{"b", std::string("two words")}, {"a", int64_t{1}}}),
       "\x1b[31mERRO\x1b[0m abcd" + pad40 +
           "  \x1b[31ma\x1b[0m=1 \x1b[31mb\x1b[0m=\"two words\"\n"},
      {"debug_trailing_break_dropped", MakeEntry(Level::kDebug, "abcd\n"),
       "\x1b[37mDEBU\x1b[0m abcd" + pad40 + " \n"},
      {"trace", MakeEntry(Level::kTrace, "abcd"),
       "\x1b[37mTRAC\x1b[0m abcd" + pad40 + " \n"},
      {"panic", MakeEntry(Level::kPanic, "abcd"),
       "\x1b[31mPANI\x1b[0m abcd" + pad40 + " \n"},
      {"long_message_not_cut", MakeEntry(Level::kInfo, std::string(50, 'x')),
       "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
      // Padding counts characters, not bytes.
      {"utf8_padding", MakeEntry(Level::kInfo, "\xC3\xBC"),
       "\x1b[36mINFO\x1b[0m \xC3\xBC" + std::string(43, ' ') + " \n"},
      {"clash_prefixed",
       MakeEntry(Level::kInfo, "abcd", {{"msg", std::string("x")}}),
       "\x1b[36mINFO\x1b[0m abcd" + pad40 + "  \x1b[36mfields.msg\x1b[0m=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsole(c.entry, true), c.want);
  }
}

}  // namespace
}  // namespace quorvane::log
