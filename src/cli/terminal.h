#pragma once
// The process side of the command-line parser: the program name from argv[0],
// the output width for help texts, and the parse that ends the process when the
// command line asks for help or is refused.

#include <string>
#include <string_view>

#include "cli/application.h"

namespace quorvane::cli {

// The last element of a path, as the user sees the program's name: "quorvane"
// for
// "/usr/bin/quorvane" and for "./quorvane/" alike; "." for an empty path.
std::string ProgramName(std::string_view path);

// Width for help texts: COLUMNS when it holds a number, else the width of the
// terminal on standard error, else 80.
int OutputWidth();

// Parses argv[1..] into `app` (named after argv[0]). When the outcome ends the
// process, writes its texts and exits with its status; otherwise returns with
// the values stored. Call before other threads start.
void ParseOrExit(Application& app, int argc, const char* const* argv);

}  // namespace quorvane::cli
