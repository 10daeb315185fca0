#pragma once
// UTF-8 well-formedness as Unicode defines it (no overlong forms, no surrogates,
// nothing past U+10FFFF), shared by everything that checks, repairs or escapes
// text from lvm, labels or logs. Pure functions, thread-safe.

#include <cstddef>
#include <string_view>

namespace quorvane {

// The length of the well-formed sequence that starts `text`, with its code
// point in `rune`; 0 when `text` is empty or starts ill-formed.
std::size_t DecodeUtf8(std::string_view text, char32_t& rune);

// As DecodeUtf8, without the code point.
std::size_t Utf8SequenceLength(std::string_view text);

// For `text` starting ill-formed: the length of its maximal ill-formed prefix,
// the bytes one U+FFFD stands for (at least 1). A truncated sequence counts as
// one, so does a byte that cannot start a sequence.
std::size_t Utf8IllFormedLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

}  // namespace quorvane
