#pragma once
// RequestHead: gathers a request's head (request line and header fields) from
// the bytes a connection reads, line by line, before any parser sees it. Lines
// may end in CRLF or, as many HTTP/1.1 parsers accept, in a bare LF; the head
// comes out with every line end made CRLF, which is all the parser takes. Only
// line ends change: a CR anywhere else stays for the parser to refuse, so a
// bare CR can never split a field. The bytes after the head (a body, the next
// pipelined request) are left to the caller untouched.
//
// Also enforces the head's limits as the bytes arrive, so that an oversized
// head is known before it is all read: one line longer than kHeaderLineLimit,
// or a head longer than the block limit.
//
// Value type; thread-compatible.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::http {

// The longest header line, counted with a two-byte line end however it
// ended: the parser keeps a field's name and value in at most 64 KiB each.
inline constexpr std::size_t kHeaderLineLimit = 64 * 1024;

class RequestHead {
 public:
  enum class State {
    kMore,           // no empty line yet: more bytes are needed
    kComplete,       // the head ended with its empty line
    kLineTooLong,    // a line over kHeaderLineLimit
    kBlockTooLarge,  // the head over the block limit
  };

  // block_limit: the most bytes of head, as sent (line ends included).
  explicit RequestHead(std::size_t block_limit) : block_limit_(block_limit) {}

  // Takes the whole lines at the front of `data`, up to and including the
  // head's empty line, and returns how many bytes it took. An unfinished line
  // is left for the next call, with more bytes behind it; only its length
  // counts toward the limits. Once the state is other than kMore, takes
  // nothing more.
  std::size_t Take(std::string_view data);

  State state() const { return state_; }
  // The head so far, every line ending in CRLF.
  const std::string& text() const { return text_; }
  // The first line with its CRLF once it is whole, else empty. A head that
  // opens with an empty line has "\r\n" here.
  std::string_view FirstLine() const {
    return std::string_view(text_).substr(0, first_line_);
  }

 private:
  std::size_t block_limit_;
  std::size_t taken_ = 0;  // bytes of head taken, as sent
  std::size_t first_line_ = 0;
  std::size_t searched_ = 0;  // of the unfinished line left last time
  bool any_line_ = false;
  State state_ = State::kMore;
  std::string text_;
};

}  // namespace quorvane::http
