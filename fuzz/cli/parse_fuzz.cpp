// The command-line parser over arbitrary words: it must end every line with an
// outcome, never crash, and refuse only with its one-line form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/application.h"
#include "config/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the output width; the rest: words separated by NUL bytes.
  int width = static_cast<int>(data[0]) - 20;
  std::vector<std::string> words(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  // "@" words would read whatever file they name (/dev/zero never ends); the
  // arguments-file reader has tests of its own.
  for (auto& w : words) {
    if (w.starts_with('@') && w.size() > 1) w[0] = '%';
  }

  quorvane::cli::Application app("quorvane");
  quorvane::config::Options options;
  quorvane::config::RegisterOptions(app, options);
  quorvane::cli::Outcome o = app.Parse(words, width);
  if (o.exit && o.status == 1) {
    if (!o.out.empty() || !o.err.starts_with("quorvane: error: ") ||
        !o.err.ends_with(", try --help\n")) {
      std::abort();
    }
  } else if (o.exit && o.status != 0) {
    std::abort();
  }
  (void)app.Completions(words);
  return 0;
}
