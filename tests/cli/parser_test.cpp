// The option parser on a small application of its own: word reading, values,
// conversions, refusals, "@" files, help layout and completions.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/application.h"
#include "cli/terminal.h"
#include "process.h"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;
using quorvane::test_support::TempDir;

// A small application with two flags and one option of each value type. The fields start with
// values that are neither zero nor a default, so a test can tell whether registering and parsing
// wrote to them. The application writes through pointers to these fields, so a Demo must stay
// where it was built: the application in a copy would still point at the original's fields.
struct Demo {
  Application app{"prog"};
  bool verbose = true;
  bool dry = true;
  std::string file = "junk";
  quorvane::Duration wait{7};
  int64_t count = 7;

  // The order of these calls is the order of the help and of the completions, and the expected
  // texts below depend on it. --help is already present and comes first; only its letter is added
  // here.
  Demo() {
    app.HelpFlag().Short('h');
    app.Flag("verbose", "Talk more.").Short('v').Bool(&verbose);
    app.Flag("dry", "Change nothing.").Short('n').Bool(&dry);
    app.Flag("file", "File to read.")
        .Short('f')
        .Default("x.yaml")
        .String(&file);
    app.Flag("wait", "How long to wait.").Default("1s").Duration(&wait);
    app.Flag("count", "How many.").Short('k').Default("100").Int64(&count);
  }
  Outcome Parse(const std::vector<std::string>& args) {
    return app.Parse(args, 80);
  }
};

// Registering an option clears its storage at once, and the default arrives only with Parse. So
// `file` is neither "junk" nor "x.yaml" here but empty.
TEST(Declare, StorageIsZeroBeforeParse) {
  Demo d;
  EXPECT_FALSE(d.verbose);
  EXPECT_FALSE(d.dry);
  EXPECT_EQ(d.file, "");
  EXPECT_EQ(d.wait, 0s);
  EXPECT_EQ(d.count, 0);
}

// A clash throws at the declaration, whatever the command line, so it surfaces on the first run.
// The second case uses a free long name, which leaves the letter f as the clash; the third shows
// that hidden built-in options reserve their names too.
TEST(Declare, DuplicatesAreProgrammingErrors) {
  Demo d;
  EXPECT_THROW(d.app.Flag("file", "again"), std::logic_error);
  EXPECT_THROW(d.app.Flag("other", "x").Short('f'), std::logic_error);
  EXPECT_THROW(d.app.Flag("help-man", "x"), std::logic_error);
}

// A command line and the values it must leave in a Demo. The defaults are those of an empty line,
// so a case names fields only up to the last one that differs. Cases are filled by position: a new
// field belongs at the end, or the existing cases shift.
struct Accepted {
  std::string name;
  std::vector<std::string> args;
  bool verbose = false;
  bool dry = false;
  std::string file = "x.yaml";
  quorvane::Duration wait = 1s;
  int64_t count = 100;
};

TEST(Parse, StoresValues) {
  // In "-vnf/tmp/a" the letters v and n are flags, f takes a value, and the rest of the word
  // becomes that value. A value beginning with a dash is accepted after "=" only; as a separate
  // word it is refused, as the cases in Refuses show. Fractions are cut toward zero, so -2.9 gives
  // -2 and not -3.
  const Accepted cases[] = {
      {"defaults", {}},
      {"long flag", {"--verbose"}, true},
      {"negated flag", {"--no-verbose"}, false},
      {"combined short flags", {"-vn"}, true, true},
      {"short flags then a value in the same word",
       {"-vnf/tmp/a"},
       true,
       true,
       "/tmp/a"},
      {"short value in next word", {"-f", "/tmp/a"}, false, false, "/tmp/a"},
      {"long value after =", {"--file=/tmp/a"}, false, false, "/tmp/a"},
      {"long value in next word", {"--file", "/tmp/a"}, false, false, "/tmp/a"},
      {"only the first = splits", {"--file=a=b"}, false, false, "a=b"},
      {"dash value after =", {"--file=-x"}, false, false, "-x"},
      {"empty value after =", {"--file="}, false, false, ""},
      {"empty next word", {"--file", ""}, false, false, ""},
      {"-- alone ends options", {"-v", "--"}, true},
      {"duration", {"--wait=1m30s"}, false, false, "x.yaml", 90s},
      {"bare zero duration", {"--wait", "0"}, false, false, "x.yaml", 0s},
      {"signed duration", {"--wait=-1.5h"}, false, false, "x.yaml", -90min},
      {"integer", {"-k", "5"}, false, false, "x.yaml", 1s, 5},
      {"integer as float", {"--count=1e2"}, false, false, "x.yaml", 1s, 100},
      {"integer cut toward zero",
       {"--count=2.9"},
       false,
       false,
       "x.yaml",
       1s,
       2},
      {"negative cut toward zero",
       {"--count=-2.9"},
       false,
       false,
       "x.yaml",
       1s,
       -2},
      {"integer with plus", {"--count=+7"}, false, false, "x.yaml", 1s, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demo d;
    Outcome o = d.Parse(c.args);
    ASSERT_FALSE(o.exit) << o.err;
    // A line that is accepted prints nothing; the caller goes on with the stored values.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(d.verbose, c.verbose);
    EXPECT_EQ(d.dry, c.dry);
    EXPECT_EQ(d.file, c.file);
    EXPECT_EQ(d.wait, c.wait);
    EXPECT_EQ(d.count, c.count);
  }
}

// A command line and its error message, without the program name in front and the hint behind,
// which the loops add.
struct Refused {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

TEST(Parse, Refuses) {
  // The two range cases fail at different limits: 1e19 fits a double but exceeds the largest
  // int64, about 9.22e18, while 1e400 is beyond a double itself. In the multibyte case the message
  // must hold both bytes of the UTF-8 character; quoting the first alone would print broken text.
  const Refused cases[] = {
      {"unknown long", {"--bogus"}, "unknown long flag '--bogus'"},
      {"unknown long with value", {"--bogus=1"}, "unknown long flag '--bogus'"},
      {"no- before a value option",
       {"--no-file"},
       "unknown long flag '--no-file'"},
      {"unknown short", {"-x"}, "unknown short flag '-x'"},
      {"unknown short after flags", {"-vx"}, "unknown short flag '-x'"},
      {"unknown short, multibyte",
       {"-\xC3\xA9"},
       "unknown short flag '-\xC3\xA9'"},
      {"long value missing", {"--file"}, "expected argument for flag '--file'"},
      {"short value missing", {"-f"}, "expected argument for flag '-f'"},
      {"value missing after combined flags",
       {"-vf"},
       "expected argument for flag '-f'"},
      {"next word is an option",
       {"--file", "-v"},
       "expected argument for flag '--file'"},
      {"next word is a dash value",
       {"-f", "-x"},
       "expected argument for flag '-f'"},
      {"next word is --",
       {"--file", "--"},
       "expected argument for flag '--file'"},
      {"value for a flag", {"--verbose=true"}, "unexpected true"},
      {"value for a negated flag", {"--no-verbose=1"}, "unexpected 1"},
      {"argument", {"serve"}, "unexpected serve"},
      {"single dash", {"-"}, "unexpected -"},
      {"option after --", {"--", "-v"}, "unexpected -v"},
      {"flag repeated",
       {"-v", "--verbose"},
       "flag 'verbose' cannot be repeated"},
      {"flag on and off",
       {"--verbose", "--no-verbose"},
       "flag 'verbose' cannot be repeated"},
      {"value repeated",
       {"-f", "a", "--file=b"},
       "flag 'file' cannot be repeated"},
      {"bad integer", {"--count=abc"}, "parsing \"abc\": invalid syntax"},
      {"empty integer", {"--count="}, "parsing \"\": invalid syntax"},
      {"integer beyond int64",
       {"--count=1e19"},
       "parsing \"1e19\": value out of range"},
      {"integer beyond double",
       {"--count=1e400"},
       "parsing \"1e400\": value out of range"},
      {"duration without unit",
       {"--wait=10"},
       "time: missing unit in duration \"10\""},
      {"bad duration", {"--wait=soon"}, "time: invalid duration \"soon\""},
      // Conversions run in the order the options were given.
      {"first bad value wins",
       {"--wait=10", "--count=abc"},
       "time: missing unit in duration \"10\""},
      {"first bad value wins, reversed",
       {"--count=abc", "--wait=10"},
       "parsing \"abc\": invalid syntax"},
      // Reading errors come before conversions and repeats.
      {"reading before converting",
       {"--count=abc", "serve"},
       "unexpected serve"},
      {"bare @", {"@"}, "expected @ file to expand arguments from"},
      {"missing @ file",
       {"@/nonexistent/args"},
       "failed to open arguments file \"/nonexistent/args\": "
       "open /nonexistent/args: no such file or directory"},
      // Help does not rescue a line that does not read.
      {"help with an argument", {"-h", "serve"}, "unexpected serve"},
      {"help with an unknown flag",
       {"--help", "--bogus"},
       "unknown long flag '--bogus'"},
      {"help with a flag value", {"-h", "--verbose=true"}, "unexpected true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Demo for each case, so that no option counts as already given by the case before.
    Demo d;
    Outcome o = d.Parse(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "prog: error: " + c.message + ", try --help\n");
  }
}

TEST(Parse, HelpWinsOverValuesAndRepeats) {
  // Each of these lines reads without error, which is the condition for help to win. It is then
  // answered before repeats are refused and values converted, so the bad number and the second -f
  // go unreported. Even -h given twice is no repeat.
  const std::vector<std::vector<std::string>> lines = {
      {"-h"},
      {"--help"},
      {"--count=abc", "-h"},
      {"-h", "--wait=10"},
      {"-f", "a", "-f", "b", "--help"},
      {"-vh"},
      {"-h", "-h"},
      {
          "--help",
          "--",
      },
  };
  // Help built by an application that has parsed nothing, so the comparison also shows that the
  // words on the line leave the help text unchanged.
  Demo reference;
  const std::string help = reference.app.Help(80);
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Demo d;
    Outcome o = d.Parse(args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, help);
  }
}

// These outputs are meant to be redirected into a file or a pipe, so they use standard output,
// whereas the ordinary help goes to standard error. Like help, they are answered before the bad
// number is converted.
TEST(Parse, HiddenOptionsPrintToStandardOutput) {
  struct Case {
    std::string option;
    std::string starts_with;
  };
  const Case cases[] = {
      {"--help-long", "usage: prog [<flags>]\n"},
      {"--help-man", ".TH \"PROG\" \"1\""},
      {"--completion-script-bash", "# bash completion for prog\n"},
      {"--completion-script-zsh", "#compdef prog\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Demo d;
    Outcome o = d.Parse({"--count=abc", c.option});
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with(c.starts_with)) << o.out;
  }
  Demo d;
  EXPECT_EQ(d.Parse({"--help-long"}).out, d.app.LongHelp(80));
  // The ordinary help leaves the hidden options out; the long one shows them.
  EXPECT_NE(d.app.LongHelp(80).find("    --completion-script-zsh"),
            std::string::npos);
  // The search uses a completion option because the text of --help itself mentions --help-long and
  // --help-man, which would be found in either output.
  EXPECT_EQ(d.app.Help(80).find("    --completion-script-zsh"),
            std::string::npos);
}

// --help is a flag like the others, so its --no- form stores false and the rest of the line is
// processed as usual.
TEST(Parse, NegatedHelpIsNoHelp) {
  Demo d;
  Outcome o = d.Parse({"--no-help", "-v"});
  EXPECT_FALSE(o.exit) << o.err;
  EXPECT_TRUE(d.verbose);
}

TEST(ArgumentsFile, ExpandsInPlace) {
  TempDir dir;
  // One line is one word, with no quoting or splitting: the path keeps its space, and the file
  // gives four words, -v, --file, the path and --count=5.
  std::string args = dir.Write(
      "args", "-v\n# a comment\n--file\n/tmp/with space\n--count=5\n");
  // The carriage return must go with the line end, or it would become part of the option name and
  // of the path.
  std::string crlf = dir.Write("crlf", "--file\r\n/tmp/x\r\n");
  std::string value = dir.Write("value", "/tmp/from-file\n");
  std::string empty = dir.Write("empty", "");
  std::string no_newline = dir.Write("nonl", "# c\n-n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool verbose;
    bool dry;
    std::string file;
    int64_t count;
  };
  // A file is expanded before its words are matched to options, so its single line can serve as
  // the value of -f. Only a word that begins with "@" is expanded; in "--file=@..." the sign is
  // inside the word and stays in the value.
  const Case cases[] = {
      {"lines are words, comments skipped",
       {"@" + args},
       true,
       false,
       "/tmp/with space",
       5},
      {"between other words",
       {"-n", "@" + args},
       true,
       true,
       "/tmp/with space",
       5},
      {"CRLF lines", {"@" + crlf}, false, false, "/tmp/x", 100},
      {"as the value of an option",
       {"-f", "@" + value},
       false,
       false,
       "/tmp/from-file",
       100},
      {"empty file", {"@" + empty, "-v"}, true, false, "x.yaml", 100},
      {"last line without line end",
       {"@" + no_newline},
       false,
       true,
       "x.yaml",
       100},
      {"after = nothing expands",
       {"--file=@" + value},
       false,
       false,
       "@" + value,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demo d;
    Outcome o = d.Parse(c.args);
    ASSERT_FALSE(o.exit) << o.err;
    EXPECT_EQ(d.verbose, c.verbose);
    EXPECT_EQ(d.dry, c.dry);
    EXPECT_EQ(d.file, c.file);
    EXPECT_EQ(d.count, c.count);
  }
}

TEST(ArgumentsFile, Refusals) {
  TempDir dir;
  // The path is worked out before the file exists because the file's own text has to contain it.
  std::string self = dir.path() + "/self";
  dir.Write("self", "-v\n@" + self + "\n");
  // The middle line becomes an empty word. No option is waiting for a value there, so it is
  // refused as an argument, and the message has nothing after "unexpected ".
  std::string blank = dir.Write("blank", "-v\n\n-n\n");
  // The "--" counts for the whole line once expanded, so the -v after it is an argument and no
  // longer a flag.
  std::string dashes = dir.Write("dashes", "--\n-v\n");
  std::string value = dir.Write("value", "/x\n");

  // On Linux a directory can be opened for reading and fails only at the read, so its message
  // differs from the one for a missing file.
  const Refused cases[] = {
      // A file is read once: its own "@" lines are words, so a file that names
      // itself ends instead of expanding forever.
      {"no expansion inside a file", {"@" + self}, "unexpected @" + self},
      {"an empty line is an empty word", {"@" + blank}, "unexpected "},
      {"-- inside a file ends options", {"@" + dashes}, "unexpected -v"},
      {"no expansion after --", {"--", "@" + value}, "unexpected @" + value},
      {"a directory cannot be read",
       {"@" + dir.path()},
       "failed to read arguments from \"" + dir.path() + "\": read " +
           dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demo d;
    Outcome o = d.Parse(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "prog: error: " + c.message + ", try --help\n");
  }
}

TEST(Help, Layout) {
  Demo d;
  // The widest entry sets the column of the texts: `  -f, --file="x.yaml"` takes 21 characters and
  // the gap 2, so they start at 23. Flags show no value, a string default is quoted, and durations
  // and numbers are shown bare.
  EXPECT_EQ(d.app.Help(80),
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "  -h, --help           Show context-sensitive help (also try "
            "--help-long and\n"
            "                       --help-man).\n"
            "  -v, --verbose        Talk more.\n"
            "  -n, --dry            Change nothing.\n"
            "  -f, --file=\"x.yaml\"  File to read.\n"
            "      --wait=1s        How long to wait.\n"
            "  -k, --count=100      How many.\n");
}

// Only Help is called in this test, so `b` and `s` are mere storage, and two options may share
// `b`.
TEST(Help, WrapsAtTheWidth) {
  Application app("p");
  bool b;
  std::string s;
  app.Flag("a", "one two three four five").Bool(&b);
  // 30 characters and more: help text on the next line, not counted for the
  // column.
  app.Flag("a-rather-long-option-name", "six seven")
      .Default("value")
      .String(&s);
  // The first word has 30 characters, more than the 26 that a width of 40 leaves. It must stay
  // whole and run over the edge, with "tail" on the next line.
  app.Flag("x", "abcdefghijklmnopqrstuvwxyz0123 tail").Bool(&b);

  // The column comes from the short entries: "      --help" is 12 wide, plus 2, so the texts start
  // at 14 and have 26 left. "Show context-sensitive" takes 22, and " help" would make it 27. The
  // long entry keeps its own line, and its text starts at the same column.
  EXPECT_EQ(app.Help(40),
            "usage: p [<flags>]\n"
            "\n"
            "Flags:\n"
            "      --help  Show context-sensitive\n"
            "              help (also try --help-long\n"
            "              and --help-man).\n"
            "      --a     one two three four five\n"
            "      --a-rather-long-option-name=\"value\"\n"
            "              six seven\n"
            "      --x     abcdefghijklmnopqrstuvwxyz0123\n"
            "              tail\n");
  // No room at all: one word per line, nothing lost.
  EXPECT_EQ(app.Help(0).substr(app.Help(0).find("--a ")),
            "--a     one\n"
            "              two\n"
            "              three\n"
            "              four\n"
            "              five\n"
            "      --a-rather-long-option-name=\"value\"\n"
            "              six\n"
            "              seven\n"
            "      --x     abcdefghijklmnopqrstuvwxyz0123\n"
            "              tail\n");
}

TEST(Help, ExtremeWidths) {
  Demo d;
  // Taking the column away from INT_MIN would overflow a signed int, so the width has to be
  // limited before any arithmetic. Every negative width may then act like 0.
  EXPECT_EQ(d.app.Help(INT_MIN), d.app.Help(0));
  // No text here comes near 1000 columns, so both widths print each one unwrapped.
  EXPECT_EQ(d.app.Help(INT_MAX), d.app.Help(1000));
}

TEST(Help, WidthFromColumns) {
  const char* saved = std::getenv("COLUMNS");
  // Copied because a later setenv may change or free what getenv returned. From then on `saved`
  // serves only to tell whether the variable was set.
  std::string restore = saved ? saved : "";
  // OutputWidth returns zero and negative numbers as they are read; it is Help that copes with
  // them.
  for (const auto& [value, want] : {std::pair<const char*, int>{"120", 120},
                                    {"+90", 90},
                                    {"0", 0},
                                    {"-3", -3}}) {
    SCOPED_TRACE(value);
    ::setenv("COLUMNS", value, 1);
    EXPECT_EQ(OutputWidth(), want);
  }
  // An unset variable has to be unset again and not left empty, since the environment is shared by
  // the tests that run later in this process.
  if (saved) {
    ::setenv("COLUMNS", restore.c_str(), 1);
  } else {
    ::unsetenv("COLUMNS");
  }
}

TEST(Help, PlaceholdersAndQuoting) {
  Application app("p");
  std::string s;
  quorvane::Duration d;
  int64_t n;
  app.Flag("target", "no default").String(&s);
  app.Flag("quoted", "text default").Default("a \"b\"\n").String(&s);
  app.Flag("every", "duration default").Default("1m30s").Duration(&d);
  app.Flag("times", "no default").Int64(&n);
  // At 200 columns nothing wraps. The two spaces that end each search string are the start of the
  // gap before the text, so a match also proves that nothing follows the placeholder or default.
  std::string help = app.Help(200);
  EXPECT_NE(help.find("      --target=TARGET  "), std::string::npos) << help;
  // Quotes and the line end in a default are escaped, which keeps the entry on one line.
  EXPECT_NE(help.find("      --quoted=\"a \\\"b\\\"\\n\"  "), std::string::npos)
      << help;
  EXPECT_NE(help.find("      --every=1m30s  "), std::string::npos) << help;
  EXPECT_NE(help.find("      --times=TIMES  "), std::string::npos) << help;
}

TEST(Completion, OffersLongOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string want;
  };
  // Every visible option in order of registration, one to a line, with the line end after the last
  // one too.
  const std::string all = "--help\n--verbose\n--dry\n--file\n--wait\n--count\n";
  // The last word is the one being completed, and those before it decide whether a value is due.
  // After -vf the f still waits for its value, so nothing is offered. A word that starts with a
  // dash is completed as an option even there, because the parser would not take it as the value.
  const Case cases[] = {
      {"no words", {}, all},
      {"empty word", {""}, all},
      {"dash", {"-"}, all},
      {"prefix", {"--f"}, "--file\n"},
      {"no hidden options", {"--help-"}, ""},
      {"no match", {"--zzz"}, ""},
      {"an argument", {"serve"}, ""},
      {"value of a long option", {"--file", ""}, ""},
      {"value of a short option", {"-f", "/tm"}, ""},
      {"value after combined flags", {"-vf", ""}, ""},
      {"after a value given with =", {"--file=/x", "--w"}, "--wait\n"},
      {"after a flag", {"-v", ""}, all},
      {"option where a value goes", {"--file", "--c"}, "--count\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demo d;
    EXPECT_EQ(d.app.Completions(c.words), c.want);
    // The same through the command line, which never refuses while completing.
    std::vector<std::string> args = {"--completion-bash"};
    // Words such as "serve" or "--zzz" would be refused on an ordinary line; behind
    // --completion-bash they are only material for the completion.
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome o = d.Parse(args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");
  }
}

TEST(ManPage, RendersWithoutWarnings) {
  if (!quorvane::test_support::HaveProgram("man"))
    GTEST_SKIP() << "man is not installed";
  Application app("odd-name");
  std::string s;
  bool b;
  // This text holds what roff treats specially: a dot at the start of a line marks a request, and
  // a backslash begins an escape. Unescaped, the sentence would vanish or lose characters.
  app.Flag("path", ".starts with a dot, has a \\backslash and 'quotes'")
      .Short('p')
      .Default("/a\"b")
      .String(&s);
  app.Flag("plain", "Plain text.").Bool(&b);
  TempDir dir;
  std::string page = dir.Write("page.1", app.ManPage());
  // The width of 100 leaves room for the longest text searched for below, so no line break splits
  // it.
  auto r = quorvane::test_support::RunProcess(
      {"man", "--warnings", "-l", "-P", "cat", page},
      {"MANWIDTH=100", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING"});
  EXPECT_EQ(r.status, 0);
  // --warnings sends the formatter's complaints about the page to standard error, so any faulty
  // markup shows up here.
  EXPECT_EQ(r.err, "");
  // Control characters of overstriking aside, the texts come through literally.
  std::string text;
  // Drops each character that a backspace follows, along with the backspace, and keeps the one
  // printed over it. This handles both bold and underlined letters.
  for (size_t i = 0; i < r.out.size(); ++i) {
    if (i + 1 < r.out.size() && r.out[i + 1] == '\b') {
      ++i;
      continue;
    }
    text += r.out[i];
  }
  EXPECT_NE(text.find("odd-name"), std::string::npos) << text;
  EXPECT_NE(text.find("-p, --path=\"/a\\\"b\""), std::string::npos) << text;
  EXPECT_NE(text.find(".starts with a dot, has a \\backslash and 'quotes'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--plain"), std::string::npos) << text;
}

TEST(ProgramName, LastElementOfThePath) {
  // A trailing slash is ignored, so "./build/quorvane/" still gives the last name. An empty path
  // gives "." and a lone slash stays "/", so the result is never empty.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/quorvane", "quorvane"},
      {"quorvane", "quorvane"},
      {"./build/quorvane/", "quorvane"},
      {"", "."},
      {"/", "/"},
      {"a//b", "b"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ProgramName(path), want);
  }
}

}  // namespace
}  // namespace quorvane::cli
