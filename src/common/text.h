#pragma once
// Small text helpers several modules need: shell words for command lines and
// generated scripts, quoted text for error messages, the case-blind comparison
// of HTTP names and tokens, and the plain-text error answer every route writes.
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// The text as one shell word: in single quotes, each ' written as '\''.
std::string ShellQuote(std::string_view text);

// The text in double quotes with \" \\ and control characters escaped, and
// every byte of an ill-formed UTF-8 sequence as \xNN (Go's %q, the quoting
// operators see in Prometheus' own error texts); printable UTF-8 stays.
std::string Quote(std::string_view text);

// Appends control character c (below 0x20, or 0x7f) as an escape: \a \b \f
// \r \t \v by name, any other as \xNN, so that it stays text in a log line
// or an answer.
void AppendControlEscape(std::string& out, unsigned char c);

// ASCII letters compare without case, every other byte exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The plain-text error answer HTTP clients and scrapers know from Go services:
// these header fields, in this order, and the message with a line end as the
// body. Each module fills its own answer type from them.
inline constexpr std::pair<std::string_view, std::string_view>
    kPlainTextErrorHeaders[] = {
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
};
std::string PlainTextErrorBody(std::string_view message);

}  // namespace quorvane
