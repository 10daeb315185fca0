/*
 * Matches a token against the JSON number grammar in one pass, left to right, without computing
 * its value.
 */
#include "lvm/json_text.h"

#include <cstddef>

namespace quorvane::lvm {

bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t at) {
    return at < s.size() && s[at] >= '0' && s[at] <= '9';
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part: "01" stops at index 1 and fails the final length test.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

}  // namespace quorvane::lvm
