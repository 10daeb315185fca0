/*
 * Turns arbitrary bytes into shell words, quoted messages and shortened excerpts. Quoting and
 * cutting both step through the text by UTF-8 sequence length, so a well-formed character is never
 * split and an ill-formed byte is handled alone.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/cut_text.h"
#include "common/utf8.h"

namespace quorvane {
namespace {

// Maps only A to Z and ignores the locale, so bytes from 0x80 up pass unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check must come first, because this form of std::equal reads as many bytes of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

void AppendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      // A newline would come out as \x0a here; Quote writes its \n itself before it gets this far.
      out += fmt::format("\\x{:02x}", c);
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendControlEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Keep a well-formed multi-byte sequence; escape stray bytes.
    const size_t len = Utf8SequenceLength(text.substr(i));
    if (len != 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);
      // Only one byte is consumed, so the truncated sequence E2 82 comes out as \xe2\x82.
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string PlainTextErrorBody(std::string_view message) {
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  return body;
}

std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  constexpr std::string_view kMark = "...";
  const std::size_t room = max > kMark.size() ? max - kMark.size() : 0;
  std::size_t end = 0;
  while (end < room) {
    std::size_t n = Utf8SequenceLength(text.substr(end));
    if (n == 0) n = 1;  // an ill-formed byte stands alone
    // A character that does not fit is dropped whole: with room for 5 bytes, four ASCII letters
    // and a two-byte character keep just the letters.
    if (end + n > room) break;
    end += n;
  }
  std::string out(text.substr(0, end));
  // The mark is shortened too when max is below 3: max 2 gives "..", so the result never exceeds
  // max bytes.
  out += kMark.substr(0, max - end);
  return out;
}

}  // namespace quorvane
