#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/open_files.h"

namespace quorvane::http {
namespace {

using State = RequestHead::State;

struct HeadCase {
  std::string name;
  std::string bytes;
  State state;
  std::string text;  // the head as the parser gets it
  std::string rest;  // the bytes left untaken
};

TEST(RequestHead, LineEndsAreMadeCrlfAndTheRestIsLeft) {
  const std::string crlf = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<HeadCase> cases = {
      {"CRLF", crlf, State::kComplete, crlf, ""},
      {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", State::kComplete, crlf, ""},
      {"mixed", "GET / HTTP/1.1\nHost: h\r\n\n", State::kComplete, crlf, ""},
      {"CRLF then a bare LF ends it", "GET / HTTP/1.1\r\nHost: h\r\n\n",
       State::kComplete, crlf, ""},
      // A body and a pipelined request after the head are not taken, so
      // never rewritten.
      {"body after the head", "POST / HTTP/1.1\nContent-Length: 3\n\na\nb",
       State::kComplete, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
       "a\nb"},
      {"next request after the head", crlf + "GET /b HTTP/1.1\n",
       State::kComplete, crlf, "GET /b HTTP/1.1\n"},
      // A CR that ends no line stays, for the parser to refuse.
      {"bare CR in a line", "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n",
       State::kComplete, "GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", ""},
      {"bare CR as a line end", "GET / HTTP/1.1\rHost: h\r\n\r\n",
       State::kComplete, "GET / HTTP/1.1\rHost: h\r\n\r\n", ""},
      // An empty first line is the parser's to refuse, not a head to wait on.
      {"opens with an empty line", "\r\nGET / HTTP/1.1\r\n", State::kComplete,
       "\r\n", "GET / HTTP/1.1\r\n"},
      {"no empty line yet", "GET / HTTP/1.1\nHost: h\nX-Un", State::kMore,
       "GET / HTTP/1.1\r\nHost: h\r\n", "X-Un"},
      {"nothing whole", "GET / HT", State::kMore, "", "GET / HT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head(1 << 20);
    EXPECT_EQ(c.bytes.substr(head.Take(c.bytes)), c.rest);
    EXPECT_EQ(head.state(), c.state);
    EXPECT_EQ(head.text(), c.text);
  }
}

TEST(RequestHead, SameHeadWhateverTheReadsAreCutInto) {
  const std::string bytes =
      "GET /metrics HTTP/1.1\nHost: h\r\nAccept: */*\n\nGET /next";
  for (std::size_t step : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(step);
    RequestHead head(1 << 20);
    // As a connection's buffer: what is taken leaves, new bytes join.
    std::string buffer;
    std::size_t fed = 0;
    while (head.state() == State::kMore && fed < bytes.size()) {
      buffer += bytes.substr(fed, step);
      fed += step;
      buffer.erase(0, head.Take(buffer));
      if (head.state() == State::kMore) {
        EXPECT_EQ(head.FirstLine().empty(),
                  fed < std::string_view("GET /metrics HTTP/1.1\n").size());
      }
    }
    EXPECT_EQ(head.state(), State::kComplete);
    EXPECT_EQ(head.text(),
              "GET /metrics HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(head.FirstLine(), "GET /metrics HTTP/1.1\r\n");
    EXPECT_EQ(bytes.substr(fed - buffer.size()),
              bytes.substr(bytes.find("GET /next")));
  }
}

TEST(RequestHead, LimitsHoldBeforeTheHeadIsWhole) {
  const std::size_t longest = kHeaderLineLimit - 2;  // without its line end
  struct Case {
    std::string name;
    std::size_t block_limit;
    std::string bytes;
    State state;
  };
  const std::vector<Case> cases = {
      {"longest line", 1 << 20,
       "GET / HTTP/1.1\nX: " + std::string(longest - 3, 'a') + "\n\n",
       State::kComplete},
      {"longest line with CRLF", 1 << 20,
       "GET / HTTP/1.1\r\nX: " + std::string(longest - 3, 'a') + "\r\n\r\n",
       State::kComplete},
      {"a byte more", 1 << 20,
       "GET / HTTP/1.1\nX: " + std::string(longest - 2, 'a') + "\n\n",
       State::kLineTooLong},
      // Known before the line ends, so a client cannot make the server hold
      // an endless line.
      {"unfinished line over the limit", 1 << 20,
       "GET / HTTP/1.1\nX: " + std::string(longest, 'a'), State::kLineTooLong},
      {"unfinished line ending in its CR", 1 << 20,
       "GET / HTTP/1.1\nX: " + std::string(longest - 3, 'a') + "\r",
       State::kMore},
      {"long request line", 1 << 20,
       "GET /" + std::string(longest, 'a') + " HTTP/1.1\r\n",
       State::kLineTooLong},
      {"head at the block limit", 27, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       State::kComplete},
      {"head over the block limit", 26, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       State::kBlockTooLarge},
      {"unfinished head over the block limit", 20, "GET / HTTP/1.1\r\nHost: h",
       State::kBlockTooLarge},
      {"many short lines", 1000,
       "GET / HTTP/1.1\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 200; ++i) lines += "A: b\n";
             return lines;
           }(),
       State::kBlockTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head(c.block_limit);
    head.Take(c.bytes);
    EXPECT_EQ(head.state(), c.state);
    // Once decided, it stays so.
    EXPECT_EQ(head.Take("\r\n\r\n"), 0u);
    EXPECT_EQ(head.state(), c.state);
  }
}

TEST(ConnectionCap, FromTheConfiguredNumberOrTheDescriptors) {
  struct Case {
    std::uint64_t configured;
    std::uint64_t soft_limit;
    std::uint64_t cap;
  };
  const std::vector<Case> cases = {
      {0, 20000, 19936},  // the descriptors less those kept for the rest
      {0, 1024, 960},
      {0, 129, 65},
      {0, 128, 64},  // a small limit: half of it
      {0, 48, 24},
      {0, 1, 1},      // never no connection at all
      {3, 20000, 3},  // a number given is the cap
      {50000, 1024, 50000},
      {0, 0, std::numeric_limits<std::uint64_t>::max()},  // nothing known
      {7, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.configured << " under " << c.soft_limit);
    EXPECT_EQ(ConnectionCap(c.configured, c.soft_limit), c.cap);
  }
}

}  // namespace
}  // namespace quorvane::http
