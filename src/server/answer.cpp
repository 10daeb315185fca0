/*
 * Builds the plain-text 404 answer that the landing page handler also uses.
 */
#include "server/answer.h"

namespace quorvane::server {

Answer NotFound() { return PlainTextError(404, "404 page not found"); }

}  // namespace quorvane::server
