#pragma once
// LimitedSink: a log line sink for lines that clients cause (refused
// credentials, oversized heads, failed handshakes). At most `per_second` lines
// pass in each second; the rest are counted and dropped, and the next line
// that passes is preceded by one line saying how many of its kind were
// dropped. Every line is cut at kMaxLogLine bytes (at a character boundary),
// so that no client can make a line of the log larger than that, nor rotate
// the log away by sending requests.
//
// Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::log {

inline constexpr std::size_t kMaxLogLine = 4096;

class LimitedSink {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // kind: names the lines in the summary ("unauthorized request").
  LimitedSink(
      Sink out, std::string kind, int per_second = 10,
      Clock now = [] { return std::chrono::steady_clock::now(); });

  void operator()(std::string_view line);

 private:
  const Sink out_;
  const std::string kind_;
  const int per_second_;
  const Clock now_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  int passed_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace quorvane::log
