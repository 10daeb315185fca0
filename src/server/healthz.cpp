#include "server/healthz.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "log/service_log.h"

namespace quorvane::server {
namespace {

// The length of the UTF-8 sequence starting s[i], or 0 when it is not a valid
// one (overlong forms, surrogates and values past U+10FFFF included).
size_t ValidRuneLength(std::string_view s, size_t i, uint32_t& rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const auto cont = [&](size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  const uint8_t c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    rune = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    rune = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    rune = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 |
           (b(3) & 0x3Fu);
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    const size_t n = ValidRuneLength(s, i, rune);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // Safe inside HTML and JavaScript too.
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", rune);
        break;
      default:
        if (rune < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", rune);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

log::Fields RequestFields(RequestLine request, const Failure& error) {
  return {
      {"method", std::string(request.method)},
      {"path", std::string(request.path)},
      {"error", log::ErrorValue{error.Text()}},
  };
}

}  // namespace

Result<std::string> EncodeHealthzResponse(const healthzResponse& response) {
  std::string out = "{\"status\":";
  AppendJsonString(out, response.Status);
  out.append(",\"message\":");
  AppendJsonString(out, response.Message);
  out.append("}\n");
  // Spelled out: a Failure can be made from a string too.
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Answer HealthzAnswer(std::string_view name, RequestLine request,
                     HealthzEncoder encode) {
  const healthzResponse response{
      .Status = "ok",
      .Message = fmt::format("{} is running normally.", name),
  };
  Result<std::string> body = encode(response);
  if (body.has_error()) {
    log::Error("Failed to encode healthz response",
               RequestFields(request, body.error()));
    return PlainTextError(500, "Internal Server Error");
  }
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(*body);
  return a;
}

void LogHealthzWriteFailure(RequestLine request, const Failure& error) {
  log::Error("Failed to write healthz response to client",
             RequestFields(request, error));
}

}  // namespace quorvane::server
