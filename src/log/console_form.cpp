/*
 * Renders a log entry as one line, either plain key=value pairs or a coloured form with a padded
 * message. Both forms draw on the same map of fields, sorted by name, and pass each value through
 * ValueText and then AppendValue, so number format and quoting agree between them. Field names are
 * written as they are.
 */
#include "log/console_form.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <map>
#include <type_traits>

#include "common/duration.h"
#include "common/text.h"
#include "log/time_text.h"

namespace quorvane::log {
namespace {

// Shortest round-trip digits; scientific from an exponent of 6 or below -4,
// which is how operators' other exporters print numbers in their logs.
std::string DoubleText(double v) {
  char buf[64];
  auto sci =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  int exp = 0;
  // Skips a "+" because from_chars doesn't accept one; a "-" is left for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(),
                  exp);
  // Decided on the exponent of the shortest digits: 123456 has 5 and prints in full, 1500000 has 6
  // and becomes 1.5e+06, 0.0001 has -4 and stays fixed.
  if (exp < -4 || exp >= 6) {
    // Two exponent digits at least: 1e+06, 1.5e-07.
    std::string mantissa(s.substr(0, e));
    return fmt::format("{}e{}{:02d}", mantissa, exp < 0 ? '-' : '+',
                       exp < 0 ? -exp : exp);
  }
  // Overwrites the buffer that s views, so s must not be read from here on.
  auto fixed =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

// Utf-8 code points, so the padding lines up for non-ASCII messages too.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the top bits 10 and are not counted, so a two-byte letter adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

int Colour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

}  // namespace

// An empty text needs no quotes, so an empty value leaves nothing after its "=". Spaces, "=", ":"
// and all non-ASCII bytes force them.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
                 c == '@' || c == '^' || c == '_' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string ValueText(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return DoubleText(v);
        } else if constexpr (std::is_same_v<T, ErrorValue>) {
          return v.text;
        } else {
          // Takes every alternative not named above, so a new type in FieldValue would land here
          // unless it gets its own branch.
          return FormatTimeValue(v);
        }
      },
      value);
}

std::string FormatConsole(const Entry& entry, bool coloured) {
  // Renamed clashes are put in last so that they win over a field that already
  // carries the prefixed name, as a map assignment would.
  std::map<std::string, const FieldValue*> sorted;
  // The map points into the entry's fields instead of copying values, which holds because it
  // doesn't outlive this call. Of two fields with the same name the later one wins.
  for (const Field& f : entry.fields) {
    if (f.name != "time" && f.name != "level" && f.name != "msg")
      sorted[f.name] = &f.value;
  }
  for (const Field& f : entry.fields) {
    if (f.name == "time" || f.name == "level" || f.name == "msg") {
      // With both "time" and "fields.time" present, the value of "time" is the one printed.
      sorted["fields." + f.name] = &f.value;
    }
  }

  std::string out;
  std::string_view name = LevelName(entry.level);
  if (coloured) {
    int colour = Colour(entry.level);
    std::string upper(name.substr(0, 4));
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view msg = entry.message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out = fmt::format("\x1b[{}m{}\x1b[0m {}", colour, upper, msg);
    // Pads short messages so that the fields start in one column: 40 characters get 4 spaces here.
    // Longer messages are not cut, and the extra space below still parts them from the fields.
    for (size_t n = CharCount(msg); n < 44; ++n) out += ' ';
    out += ' ';
    for (const auto& [key, value] : sorted) {
      out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, key);
      AppendValue(out, ValueText(*value));
    }
  } else {
    out = "level=";
    AppendValue(out, name);
    if (!entry.message.empty()) {
      out += " msg=";
      AppendValue(out, entry.message);
    }
    for (const auto& [key, value] : sorted) {
      out += ' ';
      out += key;
      out += '=';
      AppendValue(out, ValueText(*value));
    }
  }
  out += '\n';
  return out;
}

}  // namespace quorvane::log
