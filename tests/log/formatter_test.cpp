/*
 * Checks the text that Formatter builds by filling placeholders in a template from an Entry.
 * MakeEntry supplies an entry at a fixed moment from At, and the tests vary the level, fields,
 * caller, template and time format. Since stamps are printed in local time, each test sets a zone
 * with ScopedTz, which must stay in scope while Format runs. The template tests rely on the order
 * of the replacements, as text put in by one step can be matched by a later one.
 */
#include "log/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_util.h"

namespace quorvane::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::ScopedTz;

// 13:45:01 on 6 May 2024 at +08:00.
TimePoint At(nanoseconds fraction, minutes utc_offset = 8h) {
  // The clock time is local, so the offset is taken off to get UTC: 13:45:01 at +08:00 is 05:45:01
  // UTC. The cast is needed because the sum is in nanoseconds and the clock may use a coarser
  // unit.
  return TimePoint(duration_cast<TimePoint::duration>(
      sys_days{2024y / May / 6}.time_since_epoch() + 13h + 45min + 1s -
      utc_offset + fraction));
}

// with_caller sets both the flag and the caller itself. A test that needs one without the other
// changes the entry afterwards, as LineLayout does.
Entry MakeEntry(Level level, std::string message, Fields fields = {},
                bool with_caller = true) {
  Entry e;
  e.time = At(500ms);
  e.level = level;
  e.message = std::move(message);
  e.fields = std::move(fields);
  e.report_caller = with_caller;
  if (with_caller) e.caller = Caller{"/src/internal/server/server", 123};
  return e;
}

TEST(Formatter, LineLayout) {
  // The sign in a POSIX zone string is reversed: CST-8 lies eight hours east of UTC and prints as
  // +08:00.
  ScopedTz tz("CST-8");
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  const std::string kRunning = "Server is running on 127.0.0.1:8080";
  Entry whole = MakeEntry(Level::kInfo, kRunning);
  whole.time = At(0ns);
  Entry no_reporting = MakeEntry(Level::kInfo, kRunning);
  no_reporting.report_caller = false;  // a caller recorded, but not to be shown
  // Without a caller the brackets go but the colon stays, giving "  :  ". Each field is followed
  // by a space and the template adds one more before the message, so two spaces stand there with
  // or without fields. Fields keep the order given and their values are not quoted, unlike in the
  // console form. A line break in the message stays, and the template's own follows it.
  const Case cases[] = {
      {"no_fields", MakeEntry(Level::kInfo, kRunning),
       "[INFO] 2024-05-06T13:45:01.5+08:00  [/src/internal/server/server:123]: "
       " "
       "Server is running on 127.0.0.1:8080\n"},
      {"whole_second", whole,
       "[INFO] 2024-05-06T13:45:01+08:00  [/src/internal/server/server:123]:  "
       "Server is running on 127.0.0.1:8080\n"},
      {"without_caller", MakeEntry(Level::kInfo, kRunning, {}, false),
       "[INFO] 2024-05-06T13:45:01.5+08:00  :  Server is running on "
       "127.0.0.1:8080\n"},
      {"caller_not_reported", no_reporting,
       "[INFO] 2024-05-06T13:45:01.5+08:00  :  Server is running on "
       "127.0.0.1:8080\n"},
      {"error_field_left_out",
       MakeEntry(Level::kError, "Failed to write healthz response to client",
                 {{"method", std::string("GET")},
                  {"path", std::string("/healthz")},
                  {"error", ErrorValue{"broken pipe"}}}),
       "[ERROR] 2024-05-06T13:45:01.5+08:00  "
       "[/src/internal/server/server:123]: "
       "method=GET path=/healthz  Failed to write healthz response to "
       "client\n"},
      {"empty_message", MakeEntry(Level::kInfo, ""),
       "[INFO] 2024-05-06T13:45:01.5+08:00  [/src/internal/server/server:123]: "
       " \n"},
      {"message_with_line_break",
       MakeEntry(Level::kInfo, "quorvane version: 1.0.0\n"),
       "[INFO] 2024-05-06T13:45:01.5+08:00  [/src/internal/server/server:123]: "
       " "
       "quorvane version: 1.0.0\n\n"},
      {"warning", MakeEntry(Level::kWarning, "w"),
       "[WARNING] 2024-05-06T13:45:01.5+08:00  "
       "[/src/internal/server/server:123]:  w\n"},
      {"debug", MakeEntry(Level::kDebug, "d"),
       "[DEBUG] 2024-05-06T13:45:01.5+08:00  "
       "[/src/internal/server/server:123]:  d\n"},
      {"unknown_level", MakeEntry(static_cast<Level>(42), "u"),
       "[UNKNOWN] 2024-05-06T13:45:01.5+08:00  "
       "[/src/internal/server/server:123]:  u\n"},
      {"field_kinds",
       MakeEntry(Level::kInfo, "m",
                 {{"text", std::string("a \"quoted\" value=x")},
                  {"on", true},
                  {"off", false},
                  {"count", int64_t{-42}},
                  {"ratio", 0.5},  // not one of the shown kinds
                  {"when", At(120ms)}}),
       "[INFO] 2024-05-06T13:45:01.5+08:00  [/src/internal/server/server:123]: "
       "text=a \"quoted\" value=x on=true off=false count=-42 "
       "when=2024-05-06 13:45:01.12 +0800 CST  m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Formatter{}.Format(c.entry), c.want);
  }
}

TEST(Formatter, TimeStamps) {
  struct Case {
    const char* tz;
    nanoseconds fraction;
    minutes offset;
    std::string want;
  };
  // Zeros at the end of the fraction are dropped, and a whole second has no fraction at all: 120ms
  // gives .12 and 10us gives .00001. An offset of zero is written as Z.
  const Case cases[] = {
      {"UTC0", 0ns, 0h, "2024-05-06T13:45:01Z"},
      {"UTC0", 120ms, 0h, "2024-05-06T13:45:01.12Z"},
      {"UTC0", 1ns, 0h, "2024-05-06T13:45:01.000000001Z"},
      {"UTC0", 999999999ns, 0h, "2024-05-06T13:45:01.999999999Z"},
      {"CST-8", 500ms, 8h, "2024-05-06T13:45:01.5+08:00"},
      {"EST5", 0ns, -5h, "2024-05-06T13:45:01-05:00"},
      {"IST-5:30", 10us, 5h + 30min, "2024-05-06T13:45:01.00001+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTz tz(c.tz);
    Entry e = MakeEntry(Level::kInfo, "m");
    // Takes the offset off again so that the local clock reads 13:45:01 in every row; for EST5 the
    // moment is 18:45:01 UTC.
    e.time = TimePoint(duration_cast<TimePoint::duration>(
        At(c.fraction, 0h).time_since_epoch() -
        duration_cast<nanoseconds>(c.offset)));
    // An empty TimestampFormat selects the default form. The template holds only the time, so
    // nothing else, not even a line end, is in the result.
    Formatter f{.TimestampFormat = "", .LogFormat = "%time%"};
    EXPECT_EQ(f.Format(e), c.want);
  }
}

TEST(Formatter, BeforeEpochFractionCountsForward) {
  ScopedTz tz("UTC0");
  Entry e = MakeEntry(Level::kInfo, "m");
  // A quarter second before the epoch is second -1 plus 750ms. Rounding towards zero would give
  // second 0 and a negative fraction.
  e.time = TimePoint(duration_cast<TimePoint::duration>(-250ms));
  EXPECT_EQ((Formatter{.TimestampFormat = "", .LogFormat = "%time%"}.Format(e)),
            "1969-12-31T23:59:59.75Z");
}

TEST(Formatter, TemplateHandling) {
  ScopedTz tz("UTC0");
  struct Case {
    std::string name;
    std::string log_format;
    Entry entry;
    std::string want;
  };
  // A replacement takes only the first match, so a repeated placeholder stays as text. The message
  // goes in before the level: "%message% %levelname%" with the message "%levelname%" becomes two
  // equal placeholders, and ERROR lands in the first. Likewise field b lands at the placeholder
  // inside the value of a, and the one from the template is left over. With no caller, only the
  // exact form "[%filename%:%lineno%]" is removed.
  const Case cases[] = {
      {"no_extends_drops_fields", "%levelname%: %message%",
       MakeEntry(Level::kInfo, "m", {{"a", std::string("1")}}), "INFO: m"},
      {"message_twice", "%message% %message%", MakeEntry(Level::kInfo, "m"),
       "m %message%"},
      {"placeholders_in_message_untouched_when_template_has_them_first",
       "[%levelname%] %extends% %message%",
       MakeEntry(Level::kInfo, "%levelname% %extends% %time%"),
       "[INFO]  %levelname% %extends% %time%"},
      // A later step finds the message's placeholder when the template has none
      // left before it.
      {"message_before_level", "%message% %levelname%",
       MakeEntry(Level::kError, "%levelname%"), "ERROR %levelname%"},
      {"value_with_extends_takes_next_field", "<%extends%>",
       MakeEntry(Level::kInfo, "m",
                 {{"a", std::string("x%extends%y")}, {"b", std::string("2")}}),
       "<a=xb=2 y %extends%>"},
      {"caller_pieces_separately", "%filename%|%lineno%|%filename%",
       MakeEntry(Level::kInfo, "m"),
       "/src/internal/server/server|123|%filename%"},
      {"no_caller_only_bracketed_form_removed",
       "%filename%:%lineno% [%filename%:%lineno%]",
       MakeEntry(Level::kInfo, "m", {}, false), "%filename%:%lineno% "},
      {"plain_text", "no placeholders", MakeEntry(Level::kInfo, "m"),
       "no placeholders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Formatter f{.TimestampFormat = "", .LogFormat = c.log_format};
    EXPECT_EQ(f.Format(c.entry), c.want);
  }
}

TEST(Formatter, CustomTimestampFormat) {
  ScopedTz tz("CST-8");
  // An empty LogFormat selects the default template, while the stamp follows the given
  // strftime-style pattern.
  Formatter f{.TimestampFormat = "%d/%m/%Y %H:%M:%S %Z", .LogFormat = ""};
  EXPECT_EQ(f.Format(MakeEntry(Level::kInfo, "m", {}, false)),
            "[INFO] 06/05/2024 13:45:01 CST  :  m\n");
}

}  // namespace
}  // namespace quorvane::log
