#pragma once
// The answer form shared by the fixed routes ("/", "/favicon.ico",
// "/healthz"): each handler is a pure function from the request's method and
// path to a complete answer, which the HTTP layer writes as it is. Value types;
// thread-compatible.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Status, headers in the order they are to be sent, and the whole body.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
};

// The plain-text error form (common/text.h): the status, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// message with a line end as the body.
Answer PlainTextError(int status, std::string_view message);

// "404 page not found" in the plain-text error form.
Answer NotFound();

}  // namespace quorvane::server
