/*
 * Exercises the health answer from the encoder up to the finished response. HealthzAnswer puts the
 * service name into a message, passes the response through an encoder and wraps the resulting JSON
 * as a 200. The encoder can be replaced by a third argument, which is how the tests reach the
 * failure path and look at the encoder's input. Log checks rely on a capture object that must
 * exist before the call that logs.
 */
#include "server/healthz.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <variant>

#include "log/service_log.h"

namespace quorvane::server {
namespace {

// The method plays no part in the answer: even HEAD gets the full body at this level.
TEST(HealthzAnswer, AnswersOkForAnyMethod) {
  for (std::string_view method : {"GET", "POST", "HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    const Answer a = HealthzAnswer("quorvane", {method, "/healthz"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers, (Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(a.body,
              "{\"status\":\"ok\",\"message\":\"quorvane is running "
              "normally.\"}\n");
  }
}

TEST(EncodeHealthzResponse, EscapesTextsAsJson) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the JSON string, quotes excluded
  };
  const Case cases[] = {
      {"plain", "quorvane", "quorvane"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other control", std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
      {"html", "<a href='x'>&</a>",
       "\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"utf-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBE"},
      {"delete kept", "\x7f", "\x7f"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\\ufffdb"},
      {"cut sequence", "\xE2\x82", "\\ufffd\\ufffd"},
      {"overlong slash", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the status varies. The fixed message keeps the expected text exact, including the key
    // order and the final newline.
    auto body = EncodeHealthzResponse({.Status = c.in, .Message = "m"});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "{\"status\":\"" + c.want + "\",\"message\":\"m\"}\n");
  }
}

TEST(EncodeHealthzResponse, ReadsBackAsTheSameTexts) {
  // One parser serves all rounds. Each parse overwrites the previous document, so nothing taken
  // from doc may be kept past its own round.
  simdjson::dom::parser parser;
  // The name with a zero byte is 6 characters long. The comparison below uses views with a length,
  // so it does not stop at that byte.
  const std::string names[] = {"quorvane",    "q\"u\\o",
                               "<lvm & co>",  "tab\there",
                               "caf\xC3\xA9", std::string("nul\0in", 6),
                               "\xE2\x80\xA8"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Answer a = HealthzAnswer(name, {"GET", "/healthz"});
    ASSERT_EQ(a.body.back(), '\n');
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(a.body).get(doc), simdjson::SUCCESS) << a.body;
    simdjson::dom::object obj;
    ASSERT_EQ(doc.get(obj), simdjson::SUCCESS);
    // Checked before iterating, since the code below steps through exactly two members without
    // testing for the end.
    ASSERT_EQ(obj.size(), 2u);
    auto it = obj.begin();
    EXPECT_EQ(it.key(), "status");
    EXPECT_EQ(std::string_view(it.value()), "ok");
    ++it;
    EXPECT_EQ(it.key(), "message");
    EXPECT_EQ(std::string_view(it.value()), name + " is running normally.");
  }
}

// Turns a captured field into comparable text. An error value gets the prefix "error:", so a test
// can tell it from a plain string with the same words. Other types give "?" and an absent field
// "<missing>", so a wrong entry shows up in the failed comparison. With duplicate names the first
// one counts.
std::string FieldText(const log::CapturedEntry& e, std::string_view name) {
  for (const log::Field& f : e.fields) {
    if (f.name != name) continue;
    if (auto* s = std::get_if<std::string>(&f.value)) return *s;
    if (auto* err = std::get_if<log::ErrorValue>(&f.value))
      return "error:" + err->text;
    return "?";
  }
  return "<missing>";
}

TEST(HealthzAnswer, EncodingFailureAnswers500AndLogs) {
  log::ScopedCapture capture;
  const Answer a =
      HealthzAnswer("quorvane", {"POST", "/healthz"},
                    [](const healthzResponse&) -> Result<std::string> {
                      return Failure("json: unsupported value");
                    });
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(a.body, "Internal Server Error\n");

  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].message, "Failed to encode healthz response");
  EXPECT_EQ(FieldText(entries[0], "method"), "POST");
  EXPECT_EQ(FieldText(entries[0], "path"), "/healthz");
  EXPECT_EQ(FieldText(entries[0], "error"), "error:json: unsupported value");
}

TEST(HealthzAnswer, EncoderSeesTheMessage) {
  // Static because the lambda captures nothing and could not reach an ordinary local.
  static healthzResponse seen;
  HealthzAnswer("lvm-x", {"GET", "/healthz"},
                [](const healthzResponse& r) -> Result<std::string> {
                  seen = r;
                  // Names the success side explicitly, so the literal becomes the value and cannot
                  // be taken for an error.
                  return Result<std::string>(boost::system::in_place_value,
                                             "{}\n");
                });
  EXPECT_EQ(seen.Status, "ok");
  EXPECT_EQ(seen.Message, "lvm-x is running normally.");
}

// The write error is handed in directly, so no broken connection is needed. The entry carries the
// same three fields as an encoding failure and differs in its message.
TEST(LogHealthzWriteFailure, LogsTheRequestAndError) {
  log::ScopedCapture capture;
  LogHealthzWriteFailure({"GET", "/healthz"}, Failure("write: broken pipe"));
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].message, "Failed to write healthz response to client");
  EXPECT_EQ(FieldText(entries[0], "method"), "GET");
  EXPECT_EQ(FieldText(entries[0], "path"), "/healthz");
  EXPECT_EQ(FieldText(entries[0], "error"), "error:write: broken pipe");
}

}  // namespace
}  // namespace quorvane::server
