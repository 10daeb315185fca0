#pragma once
// Small text helpers several modules need: shell words for command lines and
// generated scripts, quoted text for error messages, and the case-blind comparison of HTTP names and tokens.
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace quorvane {

// The text as one shell word: in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view text);

// The text in double quotes with \" \\ and control characters escaped, and
// every byte of an ill-formed UTF-8 sequence as \xNN (Go's %q, the quoting
// operators see in Prometheus' own error texts); printable UTF-8 stays.
std::string Quote(std::string_view text);

// ASCII letters compare without case, every other byte exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace quorvane
