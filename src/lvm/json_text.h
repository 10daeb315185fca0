#pragma once
// Checks on the raw text of JSON tokens, for values the parser is not asked to
// read and so does not check itself.

#include <string_view>

namespace quorvane::lvm {

constexpr bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `s` without the JSON white space at its end.
constexpr std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` is one whole number of the JSON grammar.
bool IsJsonNumber(std::string_view s);

}  // namespace quorvane::lvm
