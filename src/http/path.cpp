/*
 * Cleans, decodes and encodes URL paths byte by byte, without touching the file system.
 * CleanRequestPath builds on CleanPath and adds what a request path needs: a leading slash and a
 * kept trailing one. The functions share no mutable state.
 */
#include "http/path.h"

namespace quorvane::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Where a ".." may stop backtracking: after the root, or after a leading
  // run of ".." in a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // Catching a final "." here also keeps the next test from reading p[r + 1] past the end.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' &&
               (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back to the slash before the last segment, that slash included.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "/a/b/../c" out is "/a/b" at this point and w stops at 2, leaving "/a"; the next
        // segment then makes "/a/c".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A ".." kept in a relative path must not be undone by the next one: "../../x" stays as it
        // is.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        // A separator goes in only between segments; a rooted out of size 1 already ends in its
        // slash.
        out.push_back('/');
      }
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    // p now views the local string, which therefore has to live until the last use of p below.
    p = rooted;
  }
  std::string cleaned = CleanPath(p);
  if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StaysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    // Two digits must follow: for "%4" i + 2 is 2, which is not below the size 2, so it is
    // refused.
    if (i + 2 >= p.size()) return std::nullopt;
    const int hi = HexValue(p[i + 1]);
    const int lo = HexValue(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/" that cannot be told from a real separator afterwards.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace quorvane::http
