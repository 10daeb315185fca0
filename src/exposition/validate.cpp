/*
 * Tests names byte by byte against ASCII ranges, so the locale plays no part and any byte of a
 * multi-byte UTF-8 character is refused.
 */
#include "exposition/validate.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace quorvane::exposition {
namespace {

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit may not come first: "a1" passes, "1a" does not.
    bool ok = IsLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Only a double underscore is reserved: "_a" passes, "__a" does not.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = IsLetter(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvane::exposition
