#pragma once
// The answer form shared by the fixed routes ("/", "/favicon.ico",
// "/healthz"): each handler is a pure function from the request's method and
// path to a complete answer, which the HTTP layer writes as it is. Value types;
// thread-compatible.

#include "exposition/handler.h"

namespace quorvane::server {

// Status, headers in the order they are to be sent, and the whole body: the
// form the metrics path uses for whole answers, so one plain-text error form
// (common/text.h) serves both.
using Answer = exposition::MetricsAnswer;
using Headers = exposition::HeaderList;
using exposition::PlainTextError;

// "404 page not found" in the plain-text error form.
Answer NotFound();

}  // namespace quorvane::server
