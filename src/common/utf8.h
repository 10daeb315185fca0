#pragma once
// UTF-8 well-formedness as Unicode defines it (no overlong forms, no
// surrogates, nothing past U+10FFFF), shared by everything that checks, repairs
// or escapes text from lvm, labels or logs. Pure functions, thread-safe.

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

// Calls `emit` with the pieces of `text` in order, each maximal ill-formed
// subsequence given as U+FFFD (the Unicode and WHATWG practice): the one
// repair for every sink, whatever buffer it writes to.
template <class Emit>
void RepairUtf8Pieces(std::string_view text, Emit&& emit) {
  while (!text.empty()) {
    // Runs of ASCII are the common case: hand them on in one piece.
    std::size_t ascii = 0;
    while (ascii < text.size() &&
           static_cast<unsigned char>(text[ascii]) < 0x80) {
      ++ascii;
    }
    if (ascii > 0) {
      emit(text.substr(0, ascii));
      text.remove_prefix(ascii);
      continue;
    }
    if (const std::size_t n = Utf8SequenceLength(text); n != 0) {
      emit(text.substr(0, n));
      text.remove_prefix(n);
    } else {
      emit(kUtf8Replacement);
      text.remove_prefix(Utf8IllFormedLength(text));
    }
  }
}

}  // namespace quorvane
