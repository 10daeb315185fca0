/*
 * Connects the parser to the real process: names the application after argv[0], measures the
 * output width, runs Parse, then writes its texts and exits if asked.
 */
#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvane::cli {

std::string ProgramName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone but one is kept, so "//" has become "/" and is not mistaken
  // for an empty path.
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

int OutputWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    std::string_view text(columns);
    // from_chars takes no "+", so "+120" is stripped to read as 120. "+-5" keeps its sign and
    // fails.
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    int width = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), width);
    // The whole text must be used up: "80x" falls through to the terminal.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
      return width;
  }
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

void ParseOrExit(Application& app, int argc, const char* const* argv) {
  if (argc > 0 && argv[0] != nullptr) app.SetName(ProgramName(argv[0]));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Outcome outcome = app.Parse(args, OutputWidth());
  if (!outcome.out.empty())
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  if (!outcome.err.empty())
    std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (outcome.exit) std::exit(outcome.status);
}

}  // namespace quorvane::cli
