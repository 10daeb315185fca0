/*
 * Splits a request target into path, raw query and host, choosing the form by the method and the
 * first character. Every form but "*" ends in the same steps: the query is cut off first and the
 * path unescaped after, so an escaped question mark stays in the path. A failure returns at once,
 * without a partly filled result.
 */
#include "http/target.h"

#include "common/duration.h"
#include "common/text.h"
#include "http/path.h"

namespace quorvane::http {

namespace {

// The scheme of an absolute target: a letter, then letters, digits, "+-.",
// up to ":". Empty when there is none.
std::string_view SchemeOf(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':' && i > 0) return target.substr(0, i);
    return {};
  }
  return {};
}

// The host part of an authority, after any "user@".
std::string HostOf(std::string_view authority) {
  // The last "@" decides: "a@b@h:80" gives "h:80", with the port kept.
  const std::size_t at = authority.rfind('@');
  return std::string(at == std::string_view::npos ? authority
                                                  : authority.substr(at + 1));
}

Result<std::string> Decode(std::string_view path) {
  auto decoded = UnescapePath(path);
  if (!decoded) {
    // Name the first bad escape ("%" and up to two bytes after it), so the
    // client sees what to fix.
    const std::size_t pct = [&] {
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        if (!UnescapePath(path.substr(i, 3))) return i;
        // With the loop's own increment this steps over a good escape: in "/a%20%zz" the scan
        // passes "%20" and stops at "%zz".
        i += 2;
      }
      return path.size();
    }();
    return Failure("invalid URL escape " + Quote(path.substr(pct, 3)));
  }
  return Result<std::string>(boost::system::in_place_value,
                             std::move(*decoded));
}

}  // namespace

Result<Target> ParseTarget(std::string_view method, std::string_view target) {
  Target out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  std::string_view authority;
  bool has_authority = false;
  // For other methods "h:443" would go to the scheme check, where "h" passes as a scheme and the
  // missing "//" then fails it. A CONNECT target that starts with "/" is read as origin form.
  if (method == "CONNECT" && (rest.empty() || rest.front() != '/')) {
    authority = rest;
    has_authority = true;
    rest = {};
    if (const std::size_t slash = authority.find_first_of("/?");
        slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
  } else if (rest.empty() || rest.front() != '/') {
    const std::string_view scheme = SchemeOf(rest);
    if (scheme.empty()) return Failure("invalid URI for request");
    rest.remove_prefix(scheme.size() + 1);
    if (rest.substr(0, 2) != "//") return Failure("invalid URI for request");
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?");
    authority = rest.substr(0, end);
    has_authority = true;
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto decoded = Decode(rest);
  if (!decoded) return decoded.error();
  out.path = std::move(*decoded);
  if (has_authority) out.host = HostOf(authority);
  return out;
}

}  // namespace quorvane::http
