#include "server/answer.h"

#include "common/text.h"

namespace quorvane::server {

Answer PlainTextError(int status, std::string_view message) {
  Answer a;
  a.status = status;
  for (const auto& [name, value] : kPlainTextErrorHeaders)
    a.headers.emplace_back(name, value);
  a.body = PlainTextErrorBody(message);
  return a;
}

Answer NotFound() { return PlainTextError(404, "404 page not found"); }

}  // namespace quorvane::server
