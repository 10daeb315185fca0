#include "common/utf8.h"

#include <simdjson.h>

#include <cstdint>

namespace quorvane {
namespace {

struct Lead {
  std::size_t len;      // 0: cannot start a sequence
  std::uint8_t lo, hi;  // allowed range of the second byte
};

Lead Classify(std::uint8_t c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // overlong below
  if (c == 0xED) return {3, 0x80, 0x9F};  // surrogates above
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // overlong below
  if (c == 0xF4) return {4, 0x80, 0x8F};  // beyond U+10FFFF above
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes of the sequence `text` starts are well-formed so far.
std::size_t ValidPrefix(std::string_view text, const Lead& lead) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t k = 1;
  std::uint8_t lo = lead.lo, hi = lead.hi;
  while (k < lead.len && k < text.size() && p[k] >= lo && p[k] <= hi) {
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view text, char32_t& rune) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const Lead lead = Classify(p[0]);
  if (lead.len == 0) return 0;
  if (lead.len == 1) {
    rune = p[0];
    return 1;
  }
  if (ValidPrefix(text, lead) != lead.len) return 0;
  char32_t r = p[0] & (0x7F >> lead.len);
  for (std::size_t k = 1; k < lead.len; ++k) r = r << 6 | (p[k] & 0x3F);
  rune = r;
  return lead.len;
}

std::size_t Utf8SequenceLength(std::string_view text) {
  char32_t rune;
  return DecodeUtf8(text, rune);
}

std::size_t Utf8IllFormedLength(std::string_view text) {
  if (text.empty()) return 0;
  const Lead lead = Classify(static_cast<std::uint8_t>(text[0]));
  if (lead.len <= 1) return 1;
  // The byte that broke the sequence starts the next one.
  return ValidPrefix(text, lead);
}

bool IsValidUtf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace quorvane
