/*
 * Builds a log-file line by editing a copy of the template in place. Format fills in time,
 * message, level and caller in that order, then walks the fields through LineValue, which gives a
 * value's text or nothing when the field is to be skipped. Each step searches the text the
 * previous one left, so the order of the steps is part of the result.
 */
#include "log/formatter.h"

#include <cctype>
#include <type_traits>

#include "log/time_text.h"

namespace quorvane::log {
namespace {

void ReplaceFirst(std::string& text, std::string_view what,
                  std::string_view with) {
  // A template without the placeholder stays unchanged.
  size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

// The text of a field value that the line shows; nothing for the kinds it
// leaves out.
std::optional<std::string> LineValue(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          return FormatTimeValue(v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

}  // namespace

std::string Formatter::Format(const Entry& entry) const {
  std::string text(LogFormat.empty() ? kDefaultLogFormat
                                     : std::string_view(LogFormat));
  std::string stamp = TimestampFormat.empty()
                          ? FormatRfc3339Nano(entry.time)
                          : FormatStrftime(entry.time, TimestampFormat);
  ReplaceFirst(text, "%time%", stamp);
  ReplaceFirst(text, "%message%", entry.message);

  std::string level(LevelName(entry.level));
  for (char& c : level)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ReplaceFirst(text, "%levelname%", level);

  if (entry.report_caller && entry.caller) {
    ReplaceFirst(text, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(text, "%filename%", entry.caller->file);
  } else {
    // The group goes as a whole, brackets and colon included, but only where the template spells
    // it exactly this way.
    ReplaceFirst(text, "[%filename%:%lineno%]", "");
  }

  for (const Field& field : entry.fields) {
    std::optional<std::string> value = LineValue(field.value);
    if (!value) continue;
    // Putting the placeholder back behind each field keeps the fields in order: a=1 and b=2 turn
    // "%extends%" into "a=1 b=2 %extends%", and the step after the loop removes it.
    ReplaceFirst(text, "%extends%", field.name + "=" + *value + " %extends%");
  }
  ReplaceFirst(text, "%extends%", "");
  return text;
}

}  // namespace quorvane::log
