#pragma once
// URL path forms, following Go's path and net/url packages so that redirects
// and routing match what operators know from Go exporters. Pure functions,
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::http {

// Go's path.Clean: the shortest path equal to p by purely lexical processing.
// Repeated "/" become one, "." segments go, ".." removes the segment before it
// (and at the root stays at the root); a trailing "/" is dropped except for
// the root itself; an empty result is ".".
std::string CleanPath(std::string_view p);

// The canonical form of a request path, as net/http's multiplexer computes
// it: "/" for an empty path, a leading "/" added, CleanPath applied, and a
// trailing "/" kept when p had one.
std::string CleanRequestPath(std::string_view p);

// Decodes %XX escapes of a URL path ("+" stays "+"). Nothing when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> UnescapePath(std::string_view p);

// Escapes a decoded path for use in a URL, as Go's url.URL.EscapedPath does
// for a path without a raw form: letters, digits, "-_.~" and "$&+,/:;=@" stay,
// every other byte becomes %XX (upper-case hexadecimal).
std::string EscapePath(std::string_view p);

}  // namespace quorvane::http
