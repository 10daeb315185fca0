// The service's seven options: their values, refusals and help, first through
// Parse and then as a user meets them, in a real process with real shells.

#include "config/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/application.h"
#include "process.h"

namespace quorvane::config {
namespace {

using namespace std::chrono_literals;
using quorvane::test_support::RunProcess;
using quorvane::test_support::TempDir;

// The whole help at 80 columns, compared byte for byte by the in-process and the process tests, so
// a change to an option's text, default or order must be made here too. The texts start at column
// 32: six columns of margin, the 24 characters of --rate_limit_interval=1s and a gap of two. That
// leaves 48, so "Ignore server certificate if using https," (41) fits and "Default:" would make it
// 50 and wraps.
const char kHelp80[] =
    "usage: quorvane [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using "
    "https,\n"
    "                                Default: false.\n"
    "  -c, --config=\"/etc/zarn-exporter/quorvane.yaml\"\n"
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n";

// One application with the service's options registered into the Options beside it. Parsing writes
// into that member, so read the values from the same Service that parsed. The tests build a new
// one for each command line, which keeps values from carrying over.
struct Service {
  cli::Application app{"quorvane"};
  Options options;
  Service() { RegisterOptions(app, options); }
  // The width is fixed at 80 so that printed help can be compared with kHelp80.
  cli::Outcome Parse(const std::vector<std::string>& args) {
    return app.Parse(args, 80);
  }
};

// Help and completion list options in this order, so a reordering is a change users see. Hidden
// options are filtered out first.
TEST(ServiceOptions, RegisteredInOrder) {
  Service s;
  std::vector<std::string> visible;
  for (const auto& o : s.app.Options()) {
    if (!o.IsHidden()) visible.push_back(o.Name());
  }
  EXPECT_EQ(visible,
            (std::vector<std::string>{"help", "scrape_uri", "insecure",
                                      "config", "rate_limit_interval",
                                      "rate_limit_size", "use_ratelimit"}));
  // An Application gives --help no short letter by itself; registering the service's options is
  // what adds -h.
  EXPECT_EQ(s.app.HelpFlag().ShortName(), 'h');
}

TEST(ServiceOptions, Defaults) {
  Service s;
  // Defaults are stored by parsing, not by registering, so even this test has to parse an empty
  // line. A line that exits would leave nothing worth comparing, hence the fatal assertion.
  ASSERT_FALSE(s.Parse({}).exit);
  EXPECT_EQ(s.options.scrape_uri, "");
  EXPECT_FALSE(s.options.insecure);
  EXPECT_EQ(s.options.config, "/etc/zarn-exporter/quorvane.yaml");
  EXPECT_EQ(s.options.rate_limit_interval, 1s);
  EXPECT_EQ(s.options.rate_limit_size, 100);
  EXPECT_FALSE(s.options.use_ratelimit);
}

// The last form has no separator: everything after the letter c in the same word is the value.
TEST(ServiceOptions, FourConfigFormsAgree) {
  const std::vector<std::vector<std::string>> forms = {
      {"--config=/tmp/a.yaml"},
      {"--config", "/tmp/a.yaml"},
      {"-c", "/tmp/a.yaml"},
      {"-c/tmp/a.yaml"}};
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    Service s;
    ASSERT_FALSE(s.Parse(args).exit);
    EXPECT_EQ(s.options.config, "/tmp/a.yaml");
  }
}

TEST(ServiceOptions, RateLimitAndScrapeValues) {
  Service s;
  auto o = s.Parse({"--use_ratelimit", "--rate_limit_size", "5",
                    "--rate_limit_interval=200ms", "-s", "https://h/x",
                    "--insecure"});
  ASSERT_FALSE(o.exit) << o.err;
  EXPECT_TRUE(s.options.use_ratelimit);
  EXPECT_EQ(s.options.rate_limit_size, 5);
  EXPECT_EQ(s.options.rate_limit_interval, 200ms);
  EXPECT_EQ(s.options.scrape_uri, "https://h/x");
  EXPECT_TRUE(s.options.insecure);

  // The number is cut, not rounded: 2.9 is stored as 2. A flag also accepts its --no- form, which
  // stores false.
  Service t;
  ASSERT_FALSE(t.Parse({"--rate_limit_size=2.9", "--no-insecure"}).exit);
  EXPECT_EQ(t.options.rate_limit_size, 2);
  EXPECT_FALSE(t.options.insecure);
}

// Each message is the middle of the line printed; the loop adds the program name and the hint.
// Short and long forms count as one option, so -c followed by --config is a repeat, reported under
// the long name. Only flags without a value have a --no- form, which makes --no-config an unknown
// flag.
TEST(ServiceOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--use_ratelimit=true"}, "unexpected true"},
      {{"--rate_limit_size", "abc"}, "parsing \"abc\": invalid syntax"},
      {{"--rate_limit_interval", "10"},
       "time: missing unit in duration \"10\""},
      {{"-c", "/a", "--config=/b"}, "flag 'config' cannot be repeated"},
      {{"--version"}, "unknown long flag '--version'"},
      {{"-V"}, "unknown short flag '-V'"},
      {{"serve"}, "unexpected serve"},
      {{"--scrape_uri"}, "expected argument for flag '--scrape_uri'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Service s;
    auto o = s.Parse(c.args);
    EXPECT_TRUE(o.exit);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quorvane: error: " + c.message + ", try --help\n");
  }
}

TEST(ServiceOptions, HelpAtEightyColumns) {
  Service s;
  EXPECT_EQ(s.app.Help(80), kHelp80);
  // The bad number does not matter: help is answered before values are converted, so the status is
  // 0 and not 1.
  auto o = s.Parse({"--rate_limit_size", "abc", "-h"});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, kHelp80);
}

// ---- as a process ----

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named "quorvane" through a link, so the name comes from argv[0].
    program_ = dir_.path() + "/quorvane";
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a missing
    // link.
    ASSERT_EQ(::symlink(QUORVANE_OPTIONS_PROBE, program_.c_str()), 0);
  }
  // Runs the linked program with `args` after its own path. COLUMNS decides the width of the help,
  // so the default pins it to the 80 columns of kHelp80.
  quorvane::test_support::ProcessResult Probe(std::vector<std::string> args,
                                              std::vector<std::string> env = {
                                                  "COLUMNS=80"}) {
    // A new vector rather than an insert at the front: g++ 12 at -O3 reads
    // that insert as running past the braced list the caller passed.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program_);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env);
  }
  TempDir dir_;
  std::string program_;
};

TEST_F(ProbeTest, HelpOnStandardErrorWithStatusZero) {
  // A COLUMNS that is no number, or an entry without a value, must give the same 80-column text as
  // COLUMNS=80.
  const std::vector<std::vector<std::string>> envs = {
      {"COLUMNS=80"}, {"COLUMNS=not-a-number"}, {"COLUMNS"}};
  for (const auto& env : envs) {
    SCOPED_TRACE(env[0]);
    for (const char* h : {"-h", "--help"}) {
      auto r = Probe({h, "-c", "/x"}, env);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, kHelp80);
    }
  }
  // A narrower output wraps every help text to it.
  auto r = Probe({"--help"}, {"COLUMNS=50"});
  EXPECT_EQ(r.status, 0);
  // At 50 columns the texts keep their start at 32 and have 18 left. "Show context-sensitive"
  // needs 22, so it breaks after "Show"; "context-sensitive help" needs 22 as well, so the long
  // word stands alone.
  EXPECT_NE(r.err.find("  -h, --help                    Show\n"
                       "                                context-sensitive\n"),
            std::string::npos)
      << r.err;
}

TEST_F(ProbeTest, RefusalEndsWithStatusOne) {
  auto r = Probe({"--config", "/a", "--config", "/b"});
  EXPECT_EQ(r.status, 1);
  // The probe prints its values once parsing returns, so an empty standard output shows that the
  // process ended inside ParseOrExit.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quorvane: error: flag 'config' cannot be repeated, try --help\n");
}

TEST_F(ProbeTest, ValuesReachTheProgram) {
  TempDir args_dir;
  std::string args = args_dir.Write(
      "args", "# rate limiting\n--use_ratelimit\n--rate_limit_size\n5\n");
  // The file adds three words where its "@" word stands: --use_ratelimit, --rate_limit_size and 5;
  // the comment line adds none. Options not given, such as scrape_uri, print their defaults.
  auto r = Probe({"-c/tmp/a.yaml", "@" + args, "--rate_limit_interval=200ms"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "scrape_uri=\ninsecure=0\nconfig=/tmp/a.yaml\nrate_limit_interval=200ms\n"
      "rate_limit_size=5\nuse_ratelimit=1\n");
}

TEST_F(ProbeTest, BashCompletionScriptCompletes) {
  auto script = Probe({"--completion-script-bash"});
  ASSERT_EQ(script.status, 0);
  std::string path = dir_.Write("complete.bash", script.out);
  struct Case {
    std::string words;  // bash array elements, program first
    int cword;
    std::string want;
  };
  // cword is the index in COMP_WORDS of the word being completed, with the program at 0: in the
  // third case --use is word 3. The last case completes the value of -c, where nothing is offered.
  const Case cases[] = {
      {"\"$prog\" --con", 1, "--config"},
      {"\"$prog\" --rate", 1, "--rate_limit_interval --rate_limit_size"},
      {"\"$prog\" -c /tmp/a.yaml --use", 3, "--use_ratelimit"},
      {"\"$prog\" ''", 1,
       "--help --scrape_uri --insecure --config --rate_limit_interval "
       "--rate_limit_size "
       "--use_ratelimit"},
      {"\"$prog\" -c ''", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Does by hand what bash does on a Tab: sets COMP_WORDS and COMP_CWORD, calls the function and
    // prints COMPREPLY joined by spaces. Status 3 means that the script registered no completion
    // for the name quorvane.
    std::string cmd =
        "prog=\"$1\"; source \"$2\"; complete -p quorvane >/dev/null || exit "
        "3; "
        "COMP_WORDS=(" +
        c.words + "); COMP_CWORD=" + std::to_string(c.cword) +
        "; _quorvane_bash_autocomplete; echo \"${COMPREPLY[*]}\"";
    // The second "bash" becomes $0, so the program is $1 and the script $2.
    auto r = RunProcess({"bash", "-c", cmd, "bash", program_, path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.want + "\n");
  }
}

TEST_F(ProbeTest, ZshCompletionScriptCompletes) {
  if (!quorvane::test_support::HaveProgram("zsh"))
    GTEST_SKIP() << "zsh is not installed";
  auto script = Probe({"--completion-script-zsh"});
  ASSERT_EQ(script.status, 0);
  std::string path = dir_.Write("_quorvane", script.out);
  // compadd and compdef exist only inside zsh's completion system; stand-ins
  // record what the script hands them.
  std::string cmd =
      "compdef() { print -r -- \"compdef $*\"; }; compadd() { shift; print -r "
      "-- \"$*\"; }; "
      "source \"$2\"; words=(\"$1\" -c /x --rate); CURRENT=4; _quorvane";
  // -f keeps the user's own zsh start-up files out of the test. Arrays in zsh count from 1, so
  // CURRENT=4 points at --rate, the last of the four words.
  auto r = RunProcess({"zsh", "-f", "-c", cmd, "zsh", program_, path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "compdef _quorvane quorvane\n--rate_limit_interval --rate_limit_size\n");
}

TEST_F(ProbeTest, ManPageRenders) {
  if (!quorvane::test_support::HaveProgram("man"))
    GTEST_SKIP() << "man is not installed";
  std::string cmd = "\"$1\" --help-man | man --warnings -l -P cat -";
  auto r = RunProcess({"sh", "-c", cmd, "sh", program_},
                      {"MANWIDTH=80", "LC_ALL=C.UTF-8"});
  // The status of a pipeline is that of its last command, here man. A failure of the program
  // itself shows in the texts searched for below.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* want : {"quorvane", "-s, --scrape_uri=SCRAPE_URI",
                           "Configuration file", "--use_ratelimit"}) {
    // man may embolden with overstrikes; compare the plain letters.
    std::string plain;
    // Bold arrives as letter, backspace, letter. A character followed by a backspace is dropped
    // together with the backspace, so "N\bN" gives one "N". The bounds check keeps the look-ahead
    // inside the string at the last character.
    for (size_t i = 0; i < r.out.size(); ++i) {
      if (i + 1 < r.out.size() && r.out[i + 1] == '\b') {
        ++i;
        continue;
      }
      plain += r.out[i];
    }
    EXPECT_NE(plain.find(want), std::string::npos) << want << "\n" << plain;
  }
}

}  // namespace
}  // namespace quorvane::config
