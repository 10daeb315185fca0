#pragma once
// Making report bytes valid UTF-8 before they are decoded: lvm copies names and
// tags from disk as they are, and the decoder refuses invalid UTF-8 outright,
// while label values must be valid UTF-8 anyway. Pure functions, thread-safe.

#include <string_view>

#include "common/utf8.h"
#include "lvm/padded_bytes.h"

namespace quorvane::lvm {

// A copy of `bytes` with each maximal ill-formed subsequence replaced by U+FFFD
// (the Unicode and WHATWG practice): a truncated sequence gives one U+FFFD, a
// stray continuation byte, an overlong form, a surrogate or a value beyond
// U+10FFFF one U+FFFD per byte that cannot start a sequence.
PaddedBytes RepairUtf8(std::string_view bytes);

}  // namespace quorvane::lvm
