#pragma once
// The process entry: registers the options and the metric collection, runs the
// whole life of the service and turns its result into the exit status.

namespace quorvane::server {

// Never returns: ends the process with 0 after a stop by signal, 1 after a
// failed set-up or listener (the error's text on standard error).
[[noreturn]] int Main(int argc, char** argv, const char* name,
                      const char* version);

}  // namespace quorvane::server
