#pragma once
// The plain log: unleveled lines on standard error for the metric collection code,
// each "YYYY/MM/DD hh:mm:ss <message>" in local time and written whole. Nothing
// redirects it. Thread-safe: one lock, one write per line.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvane::log::plain {

// Adds a line end unless the message already ends with one.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// For tests: while one is alive, lines are recorded here (message only, without
// the time prefix and with any trailing line end) instead of written.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<std::string> Lines() const;
};

}  // namespace quorvane::log::plain
