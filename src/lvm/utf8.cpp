#include "lvm/utf8.h"

#include <simdjson.h>

#include <cstdint>

namespace quorvane::lvm {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

PaddedBytes RepairUtf8(std::string_view bytes) {
  PaddedBytes out;
  // Enough for a few bad bytes; each grows to at most three.
  out.Reserve(bytes.size() + 64);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    // Runs of ASCII are the common case: copy them in one go.
    if (lead < 0x80) {
      std::size_t j = i + 1;
      while (j < n && static_cast<std::uint8_t>(bytes[j]) < 0x80) ++j;
      out.Append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    int need = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lower = 0xA0;  // overlong
      if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lower = 0x90;  // overlong
      if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
    } else {
      out.Append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    while (seen < need && j < n) {
      const auto b = static_cast<std::uint8_t>(bytes[j]);
      if (b < lower || b > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == need) {
      out.Append(bytes.substr(i, j - i));
    } else {
      // The byte that broke the sequence starts the next one.
      out.Append(kReplacement);
    }
    i = j;
  }
  return out;
}

}  // namespace quorvane::lvm
