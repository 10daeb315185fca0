#include "http/request_head.h"

#include <utility>

namespace quorvane::http {

std::size_t RequestHead::Take(std::string_view data) {
  std::size_t pos = 0;
  while (state_ == State::kMore) {
    // The unfinished line of the last call was searched already.
    const std::size_t lf = data.find('\n', pos + std::exchange(searched_, 0));
    const std::size_t end = lf == std::string_view::npos ? data.size() : lf;
    std::string_view line = data.substr(pos, end - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // An unfinished line may still lose a trailing CR to its line end.
    const std::size_t counted =
        lf == std::string_view::npos && !line.empty() && line.back() == '\r'
            ? line.size() - 1
            : line.size();
    if (counted + 2 > kHeaderLineLimit) {
      state_ = State::kLineTooLong;
      break;
    }
    if (taken_ + (end - pos) + (lf == std::string_view::npos ? 0 : 1) >
        block_limit_) {
      state_ = State::kBlockTooLarge;
      break;
    }
    if (lf == std::string_view::npos) {
      searched_ = data.size() - pos;
      break;
    }
    taken_ += lf + 1 - pos;
    pos = lf + 1;
    text_.append(line);
    text_.append("\r\n");
    if (!any_line_) {
      any_line_ = true;
      first_line_ = text_.size();
      // A head never opens with its end: the parser refuses the empty line.
      if (line.empty()) state_ = State::kComplete;
    } else if (line.empty()) {
      state_ = State::kComplete;
    }
  }
  return pos;
}

}  // namespace quorvane::http
