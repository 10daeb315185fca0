/*
 * Checks path handling as pure string work: two ways of cleaning a path, and the decoding and
 * encoding of percent escapes. The cleaning tests are tables that share one row type, while the
 * escape tests compare single calls and end by sending an awkward path through both directions.
 */
#include "http/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::http {
namespace {

struct CleanCase {
  std::string in;
  std::string want;
};

// A ".." removes the segment before it; with none left it is kept in a relative path and dropped
// at the root. In "abc/def/../../../ghi/jkl/../../../mno" the third ".." and the last one have
// nothing to remove, which gives "../../mno". A path that cancels out entirely becomes ".".
TEST(CleanPath, LexicalRules) {
  const std::vector<CleanCase> cases = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // trailing slash dropped
      {"abc/", "abc"},
      {"./", "."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      // repeated slashes
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      // "." segments
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." segments
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      // combinations, and names that only look like dots
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/.../a", "/.../a"},
      {"/..a/.b/", "/..a/.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want);
  }
}

// The last slash survives only if the input itself ends in one: "/metrics/./" keeps it,
// "/metrics/." does not.
TEST(CleanRequestPath, RootedAndTrailingSlashKept) {
  const std::vector<CleanCase> cases = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/metrics/", "/metrics/"},
      {"//metrics//", "/metrics/"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/a/../", "/"},
      {"/../", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.want);
  }
}

TEST(UnescapePath, DecodesAndRefusesBrokenEscapes) {
  EXPECT_EQ(UnescapePath("/a%20b"), "/a b");
  EXPECT_EQ(UnescapePath("/%6d%65trics"), "/metrics");
  EXPECT_EQ(UnescapePath("/a%2Fb%2fc"), "/a/b/c");
  // A plus sign means a space only in form-encoded data, so in a path it stays.
  EXPECT_EQ(UnescapePath("/a+b"), "/a+b");
  EXPECT_EQ(UnescapePath(""), "");
  // One broken escape refuses the whole path; nothing is passed through undecoded.
  for (const char* bad : {"%", "/%", "/%2", "/%zz", "/%2g", "/a%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnescapePath(bad).has_value());
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(EscapePath("/metrics"), "/metrics");
  EXPECT_EQ(EscapePath("/a-b_c.d~e$&+,:;=@"), "/a-b_c.d~e$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
  // The explicit length of 3 is needed, since a plain C string would end at the NUL byte.
  EXPECT_EQ(EscapePath(std::string("/\0x", 3)), "/%00x");
  // Escaping then decoding gives the path back.
  const std::string odd = "/x y/?%/\"<>\x7f\xff";
  // This holds only because "%" is itself escaped, to "%25".
  EXPECT_EQ(UnescapePath(EscapePath(odd)), odd);
}

}  // namespace
}  // namespace quorvane::http
