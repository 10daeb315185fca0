#pragma once
// Reading the request target of a request line into the parts a handler uses,
// as net/http reads it (url.ParseRequestURI): origin form "/p?q", absolute
// form "http://host/p?q", "*", and the bare authority of CONNECT. Pure
// function, thread-safe.

#include <string>
#include <string_view>

#include "common/failure.h"

namespace quorvane::http {

struct Target {
  std::string path;       // decoded; "" for "*"-less authority targets
  std::string raw_query;  // after the first "?", still escaped
  std::string host;       // the authority of an absolute or CONNECT target
};

// Failure texts: "invalid URI for request", `invalid URL escape "%zz"`.
Result<Target> ParseTarget(std::string_view method, std::string_view target);

}  // namespace quorvane::http
