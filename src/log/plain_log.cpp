#include "log/plain_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/os_text.h"
#include "log/time_text.h"

namespace quorvane::log::plain {
namespace {

struct State {
  std::mutex mu;
  bool capturing = false;
  std::vector<std::string> lines;
};

// Never destroyed: collection threads may still write while the process ends.
State& S() {
  static State* state = new State;
  return *state;
}

}  // namespace

void Print(std::string_view message) {
  std::string line = FormatPlainStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.capturing) {
    s.lines.emplace_back(message);
    return;
  }
  // One write per line, so lines from several threads never interleave.
  detail::WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  // What others left in stdio buffers (standard output above all) would be
  // lost.
  std::fflush(nullptr);
  // At once: no destructors or atexit handlers racing the other threads.
  std::_Exit(1);
}

ScopedCapture::ScopedCapture() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.capturing = true;
  s.lines.clear();
}

ScopedCapture::~ScopedCapture() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.capturing = false;
  s.lines.clear();
}

std::vector<std::string> ScopedCapture::Lines() const {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.lines;
}

}  // namespace quorvane::log::plain
