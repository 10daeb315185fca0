/*
 * Pins down the shared helpers for numbers, durations, quoting, UTF-8, errno texts, memory and
 * files. Most tests walk a table of inputs with the exact value or error text expected, and a
 * trace names the row that failed. The texts are compared whole, so rewording a message breaks a
 * test here. The FaultIn and ReadWholeFile tests instead work on a real mapping and a real
 * temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/failure.h"
#include "common/file.h"
#include "common/huge_pages.h"
#include "common/number.h"
#include "common/text.h"
#include "common/utf8.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(ParseFloat, Reads) {
  struct Case {
    std::string in;
    double want;
  };
  // The values are compared exactly, so "100.9" must give the very double the compiler makes of
  // 100.9. 1e-400 is too small for a double and reads as 0, unlike 1e400, which is refused below.
  const Case cases[] = {
      {"0", 0},      {"42", 42},       {"+1.5", 1.5},     {"-1", -1},
      {"1e3", 1000}, {"1E+2", 100},    {".5", 0.5},       {"5.", 5},
      {"1e-400", 0}, {"100.9", 100.9}, {"-0.25e1", -2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ParseFloat, Refuses) {
  struct Case {
    std::string in;
    std::string text;
  };
  // The whole input must be a plain decimal number: blanks, hex, inf and nan are syntax errors.
  // "Out of range" is kept for well-formed numbers too large for a double. The message repeats the
  // input unchanged.
  const Case cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"1 ", "parsing \"1 \": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {".", "parsing \".\": invalid syntax"},
      {"1e", "parsing \"1e\": invalid syntax"},
      {"inf", "parsing \"inf\": invalid syntax"},
      {"nan", "parsing \"nan\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"1,5", "parsing \"1,5\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {"1e400", "parsing \"1e400\": value out of range"},
      {"-1e400", "parsing \"-1e400\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Duration, ParsesGoNotation) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Parts add up, so 1m30s is 60 + 30 = 90 s. A bare 0 needs no unit. Microseconds may be written
  // with u, the micro sign (C2 B5) or the Greek mu (CE BC). The last row is the largest count of
  // nanoseconds an int64 holds.
  const Case cases[] = {
      {"0", 0s},
      {"+0", 0s},
      {"1s", 1s},
      {"500ms", 500ms},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+5m", 5min},
      {"1h0m0s", 1h},
      {"100ns", 100ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"168h", 168h},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->count(), c.want.count());
  }
}

TEST(Duration, RefusesWithGoMessages) {
  struct Case {
    std::string in;
    std::string text;
  };
  // A unit runs up to the next digit or dot, so the blank in "1 s" becomes part of the unit " s".
  // Overflow is reported as an invalid duration: 9223372036854775808ns is one more than INT64_MAX,
  // and 3000000h is beyond the limit of about 2562047h.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration in;
    std::string want;
  };
  // From one second up, the smaller parts are written even when zero, as in 1h0m0s. Below that a
  // single unit with a fraction is used, so 1500us becomes 1.5ms. INT64_MIN is a case of its own,
  // since its magnitude does not fit in an int64 and cannot simply be negated.
  const Case cases[] = {
      {0s, "0s"},        {1s, "1s"},
      {200ms, "200ms"},  {90s, "1m30s"},
      {1h, "1h0m0s"},    {168h, "168h0m0s"},
      {1500us, "1.5ms"}, {3us, "3\xC2\xB5s"},
      {40ns, "40ns"},    {-2s, "-2s"},
      {1500ms, "1.5s"},  {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("a b"), "\"a b\"");
  EXPECT_EQ(Quote("x\"y\\z"), "\"x\\\"y\\\\z\"");
  EXPECT_EQ(Quote("l\n\t"), "\"l\\n\\t\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  // Well-formed UTF-8 passes through unescaped, while the lone byte FF in the next check is
  // written as \xff.
  EXPECT_EQ(Quote("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Utf8, WellFormedSequencesAndTheBytesOneReplacementCovers) {
  struct Case {
    std::string name, text;
    size_t seq;        // Utf8SequenceLength
    // How many bytes one replacement character stands for: the longest start of a valid sequence,
    // or 1 if there is none.
    size_t illformed;  // Utf8IllFormedLength when seq == 0
    char32_t rune;
  };
  // F0 9F 98 could still have become a four-byte sequence, so all three bytes go together. ED A0
  // could not, because ED allows only 80 to 9F next, so ED counts alone. In E2 C3 A9 the new lead
  // byte ends the broken sequence after one byte and is left to be read by itself.
  const std::vector<Case> cases = {
      {"ascii", "a", 1, 0, U'a'},
      {"two bytes", "\xC3\xA9", 2, 0, U'\u00E9'},
      {"three bytes", "\xE2\x82\xAC", 3, 0, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0, U'\U0001F600'},
      {"highest", "\xF4\x8F\xBF\xBF", 4, 0, U'\U0010FFFF'},
      {"stray continuation", "\x80x", 0, 1, 0},
      {"overlong two", "\xC0\xAF", 0, 1, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 1, 0},
      {"surrogate", "\xED\xA0\x80", 0, 1, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 1, 0},
      {"F5 never starts", "\xF5\x80", 0, 1, 0},
      {"truncated three", "\xE2\x82", 0, 2, 0},
      {"truncated four then ascii", "\xF0\x9F\x98x", 0, 3, 0},
      {"broken by a new lead", "\xE2\xC3\xA9", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char32_t rune = 0;
    EXPECT_EQ(DecodeUtf8(c.text, rune), c.seq);
    EXPECT_EQ(Utf8SequenceLength(c.text), c.seq);
    // The rune is compared only for well-formed input; the 0 in the other rows is a filler.
    if (c.seq != 0) {
      EXPECT_EQ(rune, c.rune);
      EXPECT_TRUE(IsValidUtf8(c.text.substr(0, c.seq)));
    } else {
      EXPECT_EQ(Utf8IllFormedLength(c.text), c.illformed);
      EXPECT_FALSE(IsValidUtf8(c.text));
    }
  }
  // Length 0 also comes back for empty text, so it means ill-formed only when there is something
  // to read. Empty text itself is valid.
  EXPECT_EQ(Utf8SequenceLength(""), 0u);
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedSubsequence) {
  // Some literals are split because a hex escape takes in every hex digit that follows: \xA9b
  // would be read as one escape.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA9"
       "b",
       "a\xC3\xA9"
       "b"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},            // truncated: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: one per byte
      {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // The repaired text arrives in pieces, in order, so the callback has to append rather than
    // assign.
    RepairUtf8Pieces(c.in, [&](std::string_view piece) { out.append(piece); });
    EXPECT_EQ(out, c.out);
  }
}

TEST(Quote, EscapesEveryByteOfAnIllFormedSequence) {
  // Unlike the repair above, which turns a truncated E2 82 into one U+FFFD, quoting writes out
  // each bad byte, so the original bytes can still be read from the message.
  EXPECT_EQ(Quote("\xC0\xAF"), "\"\\xc0\\xaf\"");           // overlong
  EXPECT_EQ(Quote("\xED\xA0\x80"), "\"\\xed\\xa0\\x80\"");  // surrogate
  EXPECT_EQ(Quote("\xE2\x82"), "\"\\xe2\\x82\"");           // truncated
  EXPECT_EQ(Quote("a\xF0\x9F\x98\x80"), "\"a\xF0\x9F\x98\x80\"");
}

TEST(ErrnoText, LowerCaseUnlessAnAcronym) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(Failure::FromErrno("open /x", ENOTDIR).Text(),
            "open /x: not a directory");
  // The errno is kept as a generic-category code beside the text, so callers can test for it
  // without parsing the message.
  EXPECT_EQ(Failure::FromErrno("open /x", ENOTDIR).Code(),
            std::error_code(ENOTDIR, std::generic_category()));
}

// Every page that holds a byte of the block is faulted in, none after it, and
// nothing once a stop is asked.
TEST(FaultIn, FaultsInThePagesOfTheBlockUntilStopped) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Larger than the block used below, so the pages after its end can be seen to stay out of
  // memory.
  const std::size_t span = 2048 * page;
  void* map = ::mmap(nullptr, span, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // Page by page, so that residency shows exactly which were faulted in.
  ASSERT_EQ(::madvise(map, span, MADV_NOHUGEPAGE), 0);
  auto resident = [&] {
    std::vector<unsigned char> pages(span / page);
    EXPECT_EQ(::mincore(map, span, pages.data()), 0);
    std::vector<bool> in;
    // mincore defines only the lowest bit of each byte, so the others are masked off.
    for (unsigned char p : pages) in.push_back((p & 1) != 0);
    return in;
  };
  char* base = static_cast<char*>(map);

  std::stop_source stopped;
  stopped.request_stop();
  // The stop is asked for before the call, so not even the first page may be touched. This must
  // run before the second call, as pages once faulted in would hide a mistake.
  FaultIn(base + 10, 700 * page, stopped.get_token());
  for (bool in : resident()) ASSERT_FALSE(in);

  // From inside page 3 to inside page 1203, across several steps.
  base[5 * page] = 7;
  // The last byte lies at 3 * page + 100 + 1200 * page - 1, which is offset 99 of page 1203, so
  // 1201 pages are touched although the length is 1200. A default stop_token never asks for a
  // stop.
  FaultIn(base + 3 * page + 100, 1200 * page, std::stop_token());
  const std::vector<bool> in = resident();
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(in[i], i >= 3 && i <= 1203) << "page " << i;
  }
  // What was written stays.
  EXPECT_EQ(base[5 * page], 7);
  // A byte nobody wrote still reads as zero, so faulting in leaves no value behind.
  EXPECT_EQ(base[3 * page], 0);
  ::munmap(map, span);
}

TEST(ReadWholeFile, BytesOrTheStepThatFailed) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/quorvane-common-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string file = dir + "/f";
  const std::string text(20000, 'x');  // more than one read
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered bytes, which must be in the file before it is read back.
    std::fclose(f);
  }
  FileStep step{};
  auto whole = ReadWholeFile(file);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, text);
  // The limit is inclusive: 20000 bytes pass with a limit of 20000.
  EXPECT_TRUE(
      ReadWholeFile(file, text.size()).has_value());  // the limit itself

  auto big = ReadWholeFile(file, 100, &step);
  ASSERT_TRUE(big.has_error());
  // The file opens without trouble and is found too large only while reading, so the step is
  // kRead.
  EXPECT_EQ(step, FileStep::kRead);
  EXPECT_EQ(big.error().Text(), "read " + file + ": larger than 100 bytes");

  auto missing = ReadWholeFile(dir + "/none", 100, &step);
  ASSERT_TRUE(missing.has_error());
  // `step` still held kRead from the call before, so this also shows that a failure overwrites it.
  EXPECT_EQ(step, FileStep::kOpen);
  EXPECT_EQ(missing.error().Text(),
            "open " + dir + "/none: no such file or directory");

  // Opening a directory for reading succeeds on Linux and the read is what fails, hence kRead and
  // a message that starts with "read".
  auto folder = ReadWholeFile(dir, 100, &step);
  ASSERT_TRUE(folder.has_error());
  EXPECT_EQ(step, FileStep::kRead);
  EXPECT_EQ(folder.error().Text(), "read " + dir + ": is a directory");

  // The file goes first, since rmdir removes only empty directories.
  std::remove(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quorvane
