#pragma once
// Checks on the raw text of JSON tokens, for values the parser is not asked to
// read and so does not check itself.

#include <optional>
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

// The raw text of a string token: between its quotes, escapes as written. The
// token runs from its opening quote to the next structural character, so it
// may end in white space. Empty when the token is not a whole string.
constexpr std::optional<std::string_view> RawStringText(
    std::string_view token) {
  token = TrimJsonSpace(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"')
    return std::nullopt;
  return token.substr(1, token.size() - 2);
}

// Whether `s` is one whole number of the JSON grammar.
bool IsJsonNumber(std::string_view s);

}  // namespace quorvane::lvm
