#pragma once
// The plain log: unleveled lines on standard error for the metric collection
// code, each "YYYY/MM/DD hh:mm:ss <message>" in local time and written whole.
// Nothing redirects it. Thread-safe: one lock, one write per line.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::log::plain {

// Adds a line end unless the message already ends with one.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// println-style: each operand's default text form ("{}"), separated by spaces.
template <class... Args>
void Println(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += first ? "" : " ", first = false, line += fmt::format("{}", args)),
   ...);
  Print(line);
}

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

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
