/*
 * Builds the health answer as JSON and logs what goes wrong with it. HealthzAnswer fills a
 * healthzResponse and passes it to the given encoder, by default EncodeHealthzResponse, which
 * writes the object by hand through AppendJsonString. An encoder failure becomes a log line and a
 * 500 answer. A failure to send is reported separately through LogHealthzWriteFailure, and both
 * log lines take their fields from RequestFields.
 */
#include "server/healthz.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "common/utf8.h"
#include "log/service_log.h"

namespace quorvane::server {
namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    const size_t n = DecodeUtf8(s.substr(i), rune);
    // Zero means that no valid sequence starts here. Skipping exactly one byte keeps the loop
    // moving and lets decoding resume at the next byte.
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
        fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                       static_cast<uint32_t>(rune));
        break;
      default:
        if (rune < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                         static_cast<uint32_t>(rune));
        } else {
          // Copies the original n bytes, so other non-ASCII text stays UTF-8 and is not escaped.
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
  // The encoder is a parameter, so a caller can pass one that fails and reach the 500 branch,
  // which the default encoder does not.
  Result<std::string> body = encode(response);
  if (body.has_error()) {
    log::Error("Failed to encode healthz response",
               RequestFields(request, body.error()));
    return PlainTextError(500, "Internal Server Error");
  }
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  // The body is moved out of the result, which is not used again.
  a.body = std::move(*body);
  return a;
}

void LogHealthzWriteFailure(RequestLine request, const Failure& error) {
  log::Error("Failed to write healthz response to client",
             RequestFields(request, error));
}

}  // namespace quorvane::server
