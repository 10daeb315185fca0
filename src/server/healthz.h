#pragma once
// The health answer at "/healthz": {"status":"ok","message":"<name> is running
// normally."} and a line end, as application/json. Pure functions over plain
// values; safe from any thread.

#include <string>
#include <string_view>

#include "common/failure.h"
#include "server/answer.h"

namespace quorvane::server {

struct healthzResponse {
  std::string Status;   // JSON key "status"
  std::string Message;  // JSON key "message"
};

// The request as the health answer's log lines name it.
struct RequestLine {
  std::string_view method;
  std::string_view path;
};

// The object with "status" first and "message" second, no blanks, and a line
// end. Texts are escaped as JSON strings the HTML-safe way (<, > and & as \u
// escapes), invalid UTF-8 is replaced by U+FFFD. Encoding strings cannot fail;
// the Result is the encoder's contract with HealthzAnswer.
Result<std::string> EncodeHealthzResponse(const healthzResponse& response);

using HealthzEncoder = Result<std::string> (*)(const healthzResponse&);

// What the Server's healthzHandler answers (`name` from its getName) for a
// request to "/healthz", whatever its method: 200 with the
// encoded response for "<name> is running normally.". If the encoder fails,
// logs "Failed to encode healthz response" at error (fields method, path,
// error) and answers 500 "Internal Server Error" in the plain-text error form.
Answer HealthzAnswer(std::string_view name, RequestLine request,
                     HealthzEncoder encode = &EncodeHealthzResponse);

// For the HTTP layer when sending the health answer failed: logs "Failed to
// write healthz response to client" at error with the same fields.
void LogHealthzWriteFailure(RequestLine request, const Failure& error);

}  // namespace quorvane::server
