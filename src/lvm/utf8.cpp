#include "lvm/utf8.h"

#include <cstdint>

#include "common/utf8.h"

namespace quorvane::lvm {

PaddedBytes RepairUtf8(std::string_view bytes) {
  PaddedBytes out;
  // Enough for a few bad bytes; each grows to at most three.
  out.Reserve(bytes.size() + 64);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case: copy them in one go.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      std::size_t j = i + 1;
      while (j < n && static_cast<std::uint8_t>(bytes[j]) < 0x80) ++j;
      out.Append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    const std::string_view rest = bytes.substr(i);
    if (const std::size_t len = Utf8SequenceLength(rest); len != 0) {
      out.Append(rest.substr(0, len));
      i += len;
    } else {
      out.Append(kUtf8Replacement);
      i += Utf8IllFormedLength(rest);
    }
  }
  return out;
}

}  // namespace quorvane::lvm
