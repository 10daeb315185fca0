#include "lvm/utf8.h"

#include "common/utf8.h"

namespace quorvane::lvm {

PaddedBytes RepairUtf8(std::string_view bytes) {
  PaddedBytes out;
  // Enough for a few bad bytes; each grows to at most three.
  out.Reserve(bytes.size() + 64);
  RepairUtf8Pieces(bytes, [&](std::string_view piece) { out.Append(piece); });
  return out;
}

}  // namespace quorvane::lvm
