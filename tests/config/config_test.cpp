// The configuration records: YAML decoding, loading and unpacking real files
// with their log messages, URI validation, the scrape option checks and the
// override.

#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../cli/process.h"
#include "log/service_log.h"
#include "log/service_log_testing.h"

namespace quorvane::config {
namespace {

using namespace std::chrono_literals;
using quorvane::test_support::TempDir;

// ---- decoding ----

// A Config with the changes a case expects, starting from the defaults.
Config Defaults() { return kDefaultConfig; }

// Sets the fields one by one on a default Settings; the URI is taken by value and moved in, so a
// case can pass a literal.
Settings MakeSettings(std::string uri, bool insecure) {
  Settings s;
  s.ScrapeUri = std::move(uri);
  s.Insecure = insecure;
  return s;
}

// Compares field by field with EXPECT, not ASSERT, so one failing case reports every field that
// differs. Http and Collect are not compared here; the HttpLimits and CollectSection tests look at
// those. A field added to Config goes unnoticed by the case table until it gets a line here.
void ExpectConfigEq(const Config& got, const Config& want) {
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.Lvm.Timeout, want.Lvm.Timeout);
  EXPECT_EQ(got.Lvm.MaxReportSize, want.Lvm.MaxReportSize);
  EXPECT_EQ(got.Lvm.SharedReport, want.Lvm.SharedReport);
  EXPECT_EQ(got.Lvm.Command, want.Lvm.Command);
  EXPECT_EQ(got.Lvm.RefreshInterval, want.Lvm.RefreshInterval);
  EXPECT_EQ(got.WebConfigFile, want.WebConfigFile);
}

// Pins the defaults as literals. The decode cases start both the decoded and the expected record
// from kDefaultConfig, so a changed default would pass there and shows up only here.
TEST(Defaults, BuiltIn) {
  const Config& c = kDefaultConfig;
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/exporter.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  // MaxAge counts nanoseconds: 604800 s times 1e9, which is 7 days of 86400 s.
  EXPECT_EQ(c.Logging.MaxAge.count(), 604800000000000);
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.MetricsPath, "/metrics");
  EXPECT_EQ(c.Lvm.Command, "lvm");
  Settings s;
  EXPECT_EQ(s.ScrapeUri, "");
  EXPECT_FALSE(s.Insecure);
}

// One decode case. The expected record is checked even when an error is expected, because a decode
// that fails on one key can still have applied the others.
struct ConfigCase {
  std::string name;
  std::string yaml;
  Config want;
  std::string error;  // empty: no error
};

// Builds the table with a function, so that each case states only its difference from the defaults
// and a change of default needs no edits here.
std::vector<ConfigCase> ConfigCases() {
  std::vector<ConfigCase> cases;
  // The change parameter is auto because each lambda passed in has its own type. It runs on a
  // fresh copy of the defaults, so cases cannot affect one another.
  auto add = [&](std::string name, std::string yaml, auto change,
                 std::string error = "") {
    Config want = Defaults();
    change(want);
    cases.push_back({std::move(name), std::move(yaml), want, std::move(error)});
  };
  // For cases whose text must leave the defaults as they are, whether or not an error is reported.
  auto same = [](Config&) {};

  // The cases from here to the return are independent of each other; each yields one whole
  // expected Config.
  add("port only", "port: 9100\n", [](Config& c) { c.Port = 9100; });
  add("web configuration file", "web_config_file: /etc/q/web.yml\n",
      [](Config& c) { c.WebConfigFile = "/etc/q/web.yml"; });
  add("web configuration file null", "web_config_file:\n", same);
  add("empty text", "", same);
  add("comments only", "# nothing\n# here\n", same);
  add("null document", "---\n", same);
  // Logging is filled in the member order level, path, size, age; 30min stands for the text 30m.
  add("every key",
      "log:\n  level: info\n  log_path: /tmp/q.log\n  max_size: 1MB\n  "
      "max_age: 30m\n"
      "address: 0.0.0.0\nport: 9100\nmetricsPath: /m\n",
      [](Config& c) {
        c.Logging = {"info", "/tmp/q.log", "1MB", 30min};
        c.Address = "0.0.0.0";
        c.Port = 9100;
        c.MetricsPath = "/m";
      });
  // The quotes make the port a string, and strings are not converted to numbers. The address on
  // the line before it is still applied, and the port stays at its default.
  add(
      "quoted port beside an address", "address: 0.0.0.0\nport: \"9100\"\n",
      [](Config& c) { c.Address = "0.0.0.0"; },
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `9100` into "
      "int64");
  // A null log section clears all four of its fields instead of leaving the defaults. The lvm
  // section behaves the other way round: a null there keeps its defaults.
  add("null log empties the whole section", "log:\nport: 1\n", [](Config& c) {
    c.Logging = {"", "", "", 0ns};
    c.Port = 1;
  });
  add("~ log empties the whole section", "log: ~\n", [](Config& c) {
    c.Logging = {"", "", "", 0ns};
  });
  // At the top level a null is a value, not an absent key: the port becomes 0, not 8080.
  add("null values empty their fields",
      "address:\nmetricsPath: null\nport: ~\n", [](Config& c) {
        c.Address = "";
        c.MetricsPath = "";
        c.Port = 0;
      });
  add("log keys absent keep defaults", "log:\n  level: warn\n",
      [](Config& c) { c.Logging.Level = "warn"; });
  add("max_age as duration text", "log:\n  max_age: 24h\n",
      [](Config& c) { c.Logging.MaxAge = 24h; });
  add("max_age quoted duration text", "log:\n  max_age: '1h30m'\n",
      [](Config& c) { c.Logging.MaxAge = 90min; });
  // A bare integer is taken as nanoseconds: 86400000000000 / 1e9 = 86400 s, or 24h.
  add("max_age as nanoseconds", "log:\n  max_age: 86400000000000\n",
      [](Config& c) { c.Logging.MaxAge = 24h; });
  add("max_age small integer is nanoseconds", "log:\n  max_age: 10\n",
      [](Config& c) { c.Logging.MaxAge = 10ns; });
  // Quoted, the 10 is text and must parse as a duration, which needs a unit. Unquoted, the same
  // digits pass as 10 ns in the case above.
  add("max_age quoted number", "log:\n  max_age: \"10\"\n", same,
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `10` into "
      "duration");
  add("max_age float", "log:\n  max_age: 1.5\n", same,
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into "
      "duration");
  // Unknown keys are skipped without an error, whatever they hold. The port inside the unknown
  // mapping must not reach the top-level Port.
  add("unknown keys at every level",
      "foo: 1\nlog:\n  bar: [1, 2]\n  level: info\nnested:\n  port: 1\n",
      [](Config& c) { c.Logging.Level = "info"; });
  // Three of the four keys differ from the known ones only in case, so they count as unknown and
  // are skipped silently; only address takes effect.
  add("keys matched exactly", "Port: 1\nPORT: 2\nmetricspath: /x\naddress: a\n",
      [](Config& c) { c.Address = "a"; });
  // Text fields take the scalar as it is written, so a number or a boolean needs no quotes here,
  // while the port field does refuse text.
  add("any scalar is text",
      "address: 1234\nmetricsPath: true\nlog:\n  max_size: 5\n", [](Config& c) {
        c.Address = "1234";
        c.MetricsPath = "true";
        c.Logging.MaxSize = "5";
      });
  // 0x1F90 is 1*4096 + 15*256 + 9*16 = 8080; the leading plus sign is accepted as well.
  add("signed and hex ports", "port: +0x1F90\n",
      [](Config& c) { c.Port = 8080; });
  // The explicit tag outweighs the quotes, so this text is read as an integer where a plain quoted
  // port is refused.
  add("explicitly tagged int", "port: !!int \"9100\"\n",
      [](Config& c) { c.Port = 9100; });
  // Decoding checks only that the port fits an int64. Whether it is a usable port number is not
  // decided here.
  add("negative port reads", "port: -1\n", [](Config& c) { c.Port = -1; });
  add("float port", "port: 9100.0\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `9100.0` "
      "into int64");
  // The number is 2^63, one more than an int64 holds. It is still tagged as an integer, and the
  // message shortens the value to its first seven characters.
  add("port beyond int64", "port: 9223372036854775808\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` "
      "into int64");
  // The same digits with a minus sign are exactly the lowest int64, so they fit.
  add("port at int64 limits", "port: -9223372036854775808\n",
      [](Config& c) { c.Port = INT64_MIN; });
  add("word port", "port: eighty\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `eighty` into "
      "int64");
  // A plain yes resolves to a boolean before the port sees it, hence the !!bool tag in the
  // message.
  add("boolean port", "port: yes\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into "
      "int64");
  // A wrong type does not stop the decode. The three bad values are reported in line order and
  // keep their defaults, while the level and the metrics path, one between the faults and one
  // after them, are still set.
  add(
      "every wrong value named, the rest applied",
      "port: x\nlog:\n  level: info\n  max_age: soon\naddress: "
      "[a]\nmetricsPath: /m\n",
      [](Config& c) {
        c.Logging.Level = "info";
        c.MetricsPath = "/m";
      },
      "yaml: unmarshal errors:\n"
      "  line 1: cannot unmarshal !!str `x` into int64\n"
      "  line 4: cannot unmarshal !!str `soon` into duration\n"
      "  line 5: cannot unmarshal !!seq into string");
  add("log as a scalar", "log: 5\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into "
      "log.Config");
  add("document not a mapping", "hello\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into "
      "config.Config");
  add("document a sequence", "- port: 1\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
      "config.Config");
  // Reading stops at the second document marker, so the port of 2 is neither applied nor reported.
  add("first document only", "port: 1\n---\nport: 2\n",
      [](Config& c) { c.Port = 1; });
  add("syntax error sets nothing", "address: 0.0.0.0\nport: [1\n", same,
      "yaml: line 3: end of sequence flow not found");
  add("syntax error after good keys",
      "address: 0.0.0.0\nport: 1\n  bad: indent\n", same,
      "yaml: line 3: illegal map value");
  // The port text has 11 bytes: five digits and three two-byte characters. The message keeps the
  // digits and one whole character, 7 bytes, as many as of the long number above, and does not end
  // in half a character.
  add(
      "long value cut at a character",
      "address: 1\nport: \"12345\xC3\xA9\xC3\xA9\xC3\xA9\"\n",
      [](Config& c) { c.Address = "1"; },
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str "
      "`12345\xC3\xA9...` into int64");
  add("lvm command", "lvm:\n  command: sudo -n /usr/sbin/lvm\n",
      [](Config& c) { c.Lvm.Command = "sudo -n /usr/sbin/lvm"; });
  // The quotes keep the outer blanks, which YAML would strip from a plain scalar. The decoder
  // stores them untouched; splitting the command into words is a later step.
  add("lvm command quoted, blanks kept for the split",
      "lvm:\n  command: ' /opt/lvm  --x '\n",
      [](Config& c) { c.Lvm.Command = " /opt/lvm  --x "; });
  // The counterpart of the null log case: here the section's defaults survive.
  add("null lvm keeps its defaults", "lvm:\nport: 1\n",
      [](Config& c) { c.Port = 1; });
  add("~ lvm keeps its defaults", "lvm: ~\n", same);
  // Only a null section keeps the defaults. A null command inside a section that is present does
  // clear the field.
  add("null command empties it (lvm then)", "lvm:\n  command:\n",
      [](Config& c) { c.Lvm.Command = ""; });
  // Wrongly cased keys are ignored without an error, so Timeout: 5s leaves the default timeout in
  // force.
  add("unknown and wrongly cased lvm keys ignored",
      "lvm:\n  Timeout: 5s\n  Command: /x/lvm\n  colour: red\n", same);
  add(
      "lvm as a scalar", "lvm: sudo lvm\nport: 2\n",
      [](Config& c) { c.Port = 2; },
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sudo lvm` "
      "into config.LvmConfig");
  // A list is not joined into a command line. The field keeps its default, and the port after it
  // is still read.
  add(
      "command as a list keeps the default, the rest applied",
      "lvm:\n  command: [sudo, lvm]\nport: 2\n", [](Config& c) { c.Port = 2; },
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
  // The anchor sits on a key the decoder does not know, and the alias still brings its value to
  // the port.
  add("aliases resolve", "a: &p 9100\nport: *p\n",
      [](Config& c) { c.Port = 9100; });

  // MiB is a binary unit: 64 * 2^20 = 67108864 bytes. The yes is read as a boolean.
  add("lvm keys",
      "lvm:\n  timeout: 1m30s\n  max_report_size: 64MiB\n"
      "  shared_report: yes\n",
      [](Config& c) {
        c.Lvm.Timeout = 90s;
        c.Lvm.MaxReportSize = 64ull << 20;
        c.Lvm.SharedReport = true;
      });
  add("refresh interval", "lvm:\n  refresh_interval: 1m30s\n",
      [](Config& c) { c.Lvm.RefreshInterval = 90s; });
  // Zero is accepted for the refresh interval, though the timeout refuses 0s further down. The
  // expected record leaves RefreshInterval alone because zero is also its default.
  add("refresh interval 0 keeps a run per scrape",
      "lvm:\n  refresh_interval: 0s\n  shared_report: true\n",
      [](Config& c) { c.Lvm.SharedReport = true; });
  // Durations in the lvm section need a unit. A bare 30 is refused here, whereas log.max_age would
  // take it as 30 ns.
  add(
      "refresh interval of the wrong type keeps the default",
      "lvm:\n  refresh_interval: 30\n  timeout: 5s\n",
      [](Config& c) { c.Lvm.Timeout = 5s; },
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `30` into "
      "duration");
  // The text is a well-formed duration but below zero, so it is reported like any other unusable
  // value.
  add("negative refresh interval keeps the default",
      "lvm:\n  refresh_interval: -5s\n", same,
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `-5s` into "
      "duration");
  add("null refresh interval keeps the default", "lvm:\n  refresh_interval:\n",
      same);
  // GB is a decimal unit: 1.5 * 1000^3 = 1500000000 bytes. The fraction and the blank before the
  // unit are both accepted.
  add("lvm sizes as log.max_size reads them",
      "lvm:\n  max_report_size: 1.5 GB\n",
      [](Config& c) { c.Lvm.MaxReportSize = 1500000000; });
  add("null lvm keeps every default", "lvm:\nport: 1\n",
      [](Config& c) { c.Port = 1; });
  add("null lvm keys keep theirs", "lvm:\n  shared_report:\n  timeout: ~\n",
      same,
      "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!null into "
      "duration");
  add("lvm timeout as a bare integer", "lvm:\n  timeout: 30\n", same,
      "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `30` into "
      "duration");
  // Each bad key keeps its own default and gets its own line in the error. A timeout of 0s counts
  // as bad, as if it were no duration at all.
  add(
      "lvm wrong types keep defaults, the rest applied",
      "lvm:\n  timeout: 0s\n  max_report_size: [1]\n  shared_report: "
      "maybe\n  unknown: 1\nport: 2\n",
      [](Config& c) { c.Port = 2; },
      "yaml: unmarshal errors:\n"
      "  line 2: cannot unmarshal !!str `0s` into duration\n"
      "  line 3: cannot unmarshal !!seq into byte size\n"
      "  line 4: cannot unmarshal !!str `maybe` into bool");
  add("lvm as a scalar", "lvm: 5\n", same,
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into "
      "config.LvmConfig");
  return cases;
}

// Decodes each text over a copy of the defaults, checks the outcome, then compares the record in
// both branches, since a failed decode may have set some fields.
TEST(DecodeConfig, Cases) {
  for (const auto& c : ConfigCases()) {
    SCOPED_TRACE(c.name);
    Config got = Defaults();
    auto r = DecodeConfig(c.yaml, got);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // An ASSERT because the next line reads the error. When it fails it leaves the whole test,
      // so the remaining cases do not run.
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    ExpectConfigEq(got, c.want);
  }
}

// Runs on its own table because ExpectConfigEq does not look at the Http section.
TEST(DecodeConfig, HttpLimits) {
  struct Case {
    std::string yaml;
    HttpLimits want;
    std::string error;  // "" when the decode succeeds
  };
  // The expected limits start from the struct's own defaults, so the cases do not repeat the
  // default numbers.
  const HttpLimits d;
  // Returns a changed copy of the defaults, so that a case can name just the fields its text sets.
  auto with = [&](auto set) {
    HttpLimits h = d;
    set(h);
    return h;
  };
  // The same rules as for lvm: a null section and unknown keys change nothing, durations need a
  // unit, and a bad value keeps its default while its neighbours are applied, as with
  // max_requests: 7 after a bad write_timeout.
  const Case cases[] = {
      {"http:\n", d, ""},
      {"http:\n  unknown: 1\n", d, ""},
      {"http:\n  read_header_timeout: 5s\n  idle_timeout: 1m30s\n"
       "  write_timeout: 250ms\n  max_requests: 0\n  max_connections: 500\n",
       with([](HttpLimits& h) {
         h.ReadHeaderTimeout = 5s;
         h.IdleTimeout = 90s;
         h.WriteTimeout = 250ms;
         // Zero is a legal count and is stored as such; only a number below zero, such as the -1
         // further down, is refused.
         h.MaxRequests = 0;
         h.MaxConnections = 500;
       }),
       ""},
      {"http:\n  idle_timeout: 30\n", d,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `30` into "
       "duration"},
      {"http:\n  write_timeout: soon\n  max_requests: 7\n",
       with([](HttpLimits& h) { h.MaxRequests = 7; }),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `soon` into "
       "duration"},
      {"http:\n  max_requests: -1\n", d,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `-1` into "
       "non-negative int"},
      {"http:\n  max_pending_bytes: 8MiB\n",
       with([](HttpLimits& h) { h.MaxPendingBytes = 8u << 20; }), ""},
      {"http:\n  max_pending_bytes: lots\n", d,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `lots` into "
       "byte size"},
      {"http: [1]\n", d,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "config.HttpLimits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config got;
    auto r = DecodeConfig(c.yaml, got);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(got.Http.ReadHeaderTimeout, c.want.ReadHeaderTimeout);
    EXPECT_EQ(got.Http.IdleTimeout, c.want.IdleTimeout);
    EXPECT_EQ(got.Http.WriteTimeout, c.want.WriteTimeout);
    EXPECT_EQ(got.Http.MaxRequests, c.want.MaxRequests);
    EXPECT_EQ(got.Http.MaxConnections, c.want.MaxConnections);
    EXPECT_EQ(got.Http.MaxPendingBytes, c.want.MaxPendingBytes);
  }
}

// Checks the two name lists of the collect section: which families are on and which series are
// left out.
TEST(DecodeConfig, CollectSection) {
  struct Case {
    std::string yaml;
    std::vector<std::string> families;
    std::vector<std::string> exclude;
    std::string error;  // "" when the decode succeeds
  };
  // The families expected whenever the text gives no usable list, in this order, since the vectors
  // are compared element by element.
  const std::vector<std::string> all = {"pv", "vg", "lv", "pvseg"};
  // Null keeps the default list, but an explicit [] empties it. A lone scalar counts as a list of
  // one. A bad element discards its whole list: for [a, [b]] nothing is excluded, not even a.
  const Case cases[] = {
      {"collect:\n", all, {}, ""},
      {"collect:\n  families:\n  exclude: ~\n  other: 1\n", all, {}, ""},
      {"collect:\n  families: [vg, lv]\n  exclude: [lv_lv_*_percent, "
       "pvseg_*]\n",
       {"vg", "lv"},
       {"lv_lv_*_percent", "pvseg_*"},
       ""},
      {"collect:\n  families: []\n", {}, {}, ""},
      {"collect:\n  families: vg\n  exclude: 'vg_vg_info'\n",
       {"vg"},
       {"vg_vg_info"},
       ""},
      // Names are checked at start, against the families' series.
      {"collect:\n  families: [vg, lvs]\n", {"vg", "lvs"}, {}, ""},
      {"collect:\n  families: {vg: 1}\n  exclude: [a]\n",
       all,
       {"a"},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into "
       "[]string"},
      {"collect:\n  exclude: [a, [b]]\n",
       all,
       {},
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into "
       "string"},
      {"collect: [pv]\n",
       all,
       {},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "config.CollectConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config got;
    auto r = DecodeConfig(c.yaml, got);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(got.Collect.Families, c.families);
    EXPECT_EQ(got.Collect.Exclude, c.exclude);
  }
}

// Covers the accepted words in their three casings, plus the one-letter forms. A mixed form such
// as tRUE is refused in the next test.
TEST(DecodeSettings, InsecureSpellings) {
  const std::pair<const char*, bool> words[] = {
      {"true", true},   {"True", true},   {"TRUE", true}, {"yes", true},
      {"Yes", true},    {"YES", true},    {"on", true},   {"On", true},
      {"ON", true},     {"y", true},      {"Y", true},    {"false", false},
      {"False", false}, {"FALSE", false}, {"no", false},  {"No", false},
      {"NO", false},    {"off", false},   {"Off", false}, {"OFF", false},
      {"n", false},     {"N", false},
  };
  for (const auto& [word, want] : words) {
    SCOPED_TRACE(word);
    Settings s;
    // Starts from the opposite value, so a decode that reports success without writing the field
    // fails the check.
    s.Insecure = !want;
    auto r = DecodeSettings(std::string("insecure: ") + word + "\n", s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(s.Insecure, want);
  }
}

// Settings differ from Config on empty input: text without a document is an EOF error here, while
// DecodeConfig accepts it. A bare --- is a null document and passes in both.
TEST(DecodeSettings, Cases) {
  struct Case {
    std::string name;
    std::string yaml;
    Settings want;
    std::string error;
  };
  // Settings made by a function, not braces: see FileTest.UnpackDecodes.
  const Case cases[] = {
      {"both keys", "scrape_uri: https://h/x\ninsecure: yes\nport: 1\n",
       MakeSettings("https://h/x", true), ""},
      {"no document", "", MakeSettings("file", true), "EOF"},
      {"only comments", "# c\n", MakeSettings("file", true), "EOF"},
      {"null document", "---\n", MakeSettings("file", true), ""},
      {"null values", "scrape_uri:\ninsecure: ~\n", MakeSettings("", false),
       ""},
      {"mixed case is no boolean", "scrape_uri: u\ninsecure: tRUE\n",
       MakeSettings("u", true),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `tRUE` into "
       "bool"},
      {"quoted boolean", "insecure: \"true\"\n", MakeSettings("file", true),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into "
       "bool"},
      {"number boolean", "insecure: 1\n", MakeSettings("file", true),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into "
       "bool"},
      {"syntax error", "scrape_uri: u\ninsecure: [\n",
       MakeSettings("file", true),
       "yaml: line 3: end of sequence flow not found"},
      {"not a mapping", "[1]\n", MakeSettings("file", true),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "config.Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields start away from what a null would give them, so the checks can tell a field that
    // was kept from one that was cleared.
    Settings s{"file", true};
    auto r = DecodeSettings(c.yaml, s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(s.ScrapeUri, c.want.ScrapeUri);
    EXPECT_EQ(s.Insecure, c.want.Insecure);
  }
}

// ---- files and messages ----

struct Entry {
  log::Level level;
  std::string message;
  // Lets EXPECT_EQ compare whole vectors of entries, so the tests fix the number, the order and
  // the levels of the messages as well as their text.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument lookup and uses it to print entries when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << log::LevelName(e.level) << ": " << e.message;
}

// The capture is a member, so it is in place before SetUp runs and until after TearDown. It is
// declared after the directory and therefore destroyed before it.
class FileTest : public ::testing::Test {
 protected:
  // Opens the log down to debug level, because one of the messages expected from Unpack is a debug
  // entry.
  void SetUp() override { log::SetLevel(log::Level::kDebug); }
  // The level is set through a free function and would outlive the test, so the log is reset after
  // each one.
  void TearDown() override { log::testing::ResetServiceLog(); }

  // Reduces the captured records to level and message, in the order they were logged.
  std::vector<Entry> Logged() const {
    std::vector<Entry> out;
    for (const auto& e : capture_.Entries())
      out.push_back({e.level, e.message});
    return out;
  }

  TempDir dir_;
  log::ScopedCapture capture_;
};

using L = log::Level;

// A missing file is no failure for loadConfig: it returns success, leaves the record alone, and
// tells of the problem only through the log.
TEST_F(FileTest, LoadMissingFile) {
  std::string path = dir_.path() + "/none.yaml";
  Config c = kDefaultConfig;
  EXPECT_TRUE(loadConfig(path, c).has_value());
  ExpectConfigEq(c, kDefaultConfig);
  EXPECT_EQ(Logged(), (std::vector<Entry>{
                          {L::kError, "Failed to read config file: open " +
                                          path + ": no such file or directory"},
                          {L::kInfo, "Use default config"},
                      }));
}

// A directory can be opened but not read, so the message says read where the missing file says
// open. It fails in this way for root too, which a file without permissions would not.
TEST_F(FileTest, LoadUnreadableFile) {
  Config c = kDefaultConfig;
  EXPECT_TRUE(loadConfig(dir_.path(), c).has_value());
  ExpectConfigEq(c, kDefaultConfig);
  EXPECT_EQ(Logged(), (std::vector<Entry>{
                          {L::kError, "Failed to read config file: read " +
                                          dir_.path() + ": is a directory"},
                          {L::kInfo, "Use default config"},
                      }));
}

// An empty file counts as loaded: it logs the same two messages as a good one and leaves the
// defaults in place.
TEST_F(FileTest, LoadGoodAndEmptyFiles) {
  for (const char* content : {"port: 9100\n", ""}) {
    SCOPED_TRACE(content);
    // A fresh capture per round keeps the first file's messages out of the second comparison.
    log::ScopedCapture capture;
    std::string path = dir_.Write("q.yaml", content);
    Config c = kDefaultConfig;
    EXPECT_TRUE(loadConfig(path, c).has_value());
    // The first character is the terminator for the empty file, which selects the default port.
    EXPECT_EQ(c.Port, *content ? 9100 : 8080);
    EXPECT_EQ(c.Address, "127.0.0.1");
    std::vector<Entry> logged;
    for (const auto& e : capture.Entries())
      logged.push_back({e.level, e.message});
    EXPECT_EQ(logged, (std::vector<Entry>{
                          {L::kInfo, "Loaded config file from: " + path},
                          {L::kInfo, "CommonConfig file loaded"},
                      }));
  }
}

// The load reports success and logs that defaults are used, yet the good address has been applied;
// only the mistyped port falls back.
TEST_F(FileTest, LoadTypeErrorKeepsTheOtherKeys) {
  std::string path = dir_.Write("q.yaml", "address: 0.0.0.0\nport: \"9100\"\n");
  Config c = kDefaultConfig;
  EXPECT_TRUE(loadConfig(path, c).has_value());
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(Logged(),
            (std::vector<Entry>{
                {L::kError,
                 "Failed to parse config file: yaml: unmarshal errors:\n"
                 "  line 2: cannot unmarshal !!str `9100` into int64"},
                {L::kInfo, "Use default config"},
            }));
}

// The counterpart of the type error above: after a syntax error not even the good first line takes
// effect.
TEST_F(FileTest, LoadSyntaxErrorSetsNothing) {
  std::string path = dir_.Write("q.yaml", "address: 0.0.0.0\nport: [1\n");
  Config c = kDefaultConfig;
  EXPECT_TRUE(loadConfig(path, c).has_value());
  ExpectConfigEq(c, kDefaultConfig);
  EXPECT_EQ(Logged(), (std::vector<Entry>{
                          {L::kError,
                           "Failed to parse config file: yaml: line 3: end of "
                           "sequence flow not found"},
                          {L::kInfo, "Use default config"},
                      }));
}

// All the texts fail to decode, but only some errors must stop the set-up: those that leave it
// unknown which web configuration file was asked for. That is a value of the wrong type, or a
// syntax error in a text that mentions the key. A fault that leaves the key readable or absent
// does not stop it.
TEST(DecodeConfig, UnknowableWebConfigFileStopsSetUp) {
  struct Case {
    std::string name, yaml;
    bool stops;
  };
  const Case cases[] = {
      {"a list", "port: 1\nweb_config_file: [a]\n", true},
      {"a mapping", "web_config_file: {a: b}\n", true},
      {"syntax error around it", "web_config_file: /w.yml\nport: [1\n", true},
      {"syntax error elsewhere", "port: [1\n", false},
      {"another key mistyped", "web_config_file: /w.yml\nport: [1]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = Defaults();
    auto r = DecodeConfig(c.yaml, got);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(IsSetUpStopper(r.error()), c.stops);
    // This error does not stop the set-up because the path was read despite the bad port, which is
    // checked here.
    if (c.name == "another key mistyped") {
      EXPECT_EQ(got.WebConfigFile, "/w.yml");
    }
  }
}

// The one fault in these tests for which loadConfig itself returns an error instead of logging it
// and going on. It puts its own sentence before the decoder's text and keeps the error
// recognisable to IsSetUpStopper.
TEST_F(FileTest, LoadFailsWhenTheWebConfigFileCannotBeKnown) {
  std::string path = dir_.Write("q.yaml", "web_config_file:\n  - /w.yml\n");
  Config c = kDefaultConfig;
  auto r = loadConfig(path, c);
  ASSERT_TRUE(r.has_error());
  EXPECT_TRUE(IsSetUpStopper(r.error()));
  EXPECT_EQ(r.error().Text(),
            "web_config_file cannot be read from the configuration file: yaml: "
            "unmarshal errors:\n  line 2: cannot unmarshal !!seq into string");
  EXPECT_EQ(c.WebConfigFile, "");
}

// A null log section loads without complaint, because emptied fields are no decode error. The
// failure comes one step later, in setupLog.
TEST_F(FileTest, LoadNullLogLeavesSetUpToFail) {
  std::string path = dir_.Write("q.yaml", "log:\n");
  Config c = kDefaultConfig;
  EXPECT_TRUE(loadConfig(path, c).has_value());
  EXPECT_EQ(c.Logging.Level, "");
  EXPECT_EQ(c.Logging.LogPath, "");
  EXPECT_EQ(c.Logging.MaxSize, "");
  EXPECT_EQ(c.Logging.MaxAge, 0ns);
  // The empty size is what the log set-up then refuses.
  EXPECT_TRUE(log::setupLog(c.Logging).has_error());
}

// Two ways for a path not to exist: no such name in the directory, and a path that runs through a
// regular file. Both count as not found, which Unpack treats as success with the settings
// untouched.
TEST_F(FileTest, UnpackMissingFile) {
  for (std::string path :
       {dir_.path() + "/none.yaml", dir_.Write("f", "") + "/below-a-file"}) {
    SCOPED_TRACE(path);
    log::ScopedCapture capture;
    // Values other than the defaults, so that a reset of the settings would show.
    Settings s{"keep", true};
    EXPECT_TRUE(Unpack(path, s).has_value());
    EXPECT_EQ(s.ScrapeUri, "keep");
    EXPECT_TRUE(s.Insecure);
    std::vector<Entry> logged;
    for (const auto& e : capture.Entries())
      logged.push_back({e.level, e.message});
    EXPECT_EQ(logged, (std::vector<Entry>{
                          {L::kError, path + " file not found"},
                          {L::kDebug, "Use default config"},
                      }));
  }
}

// Reaches the step between the existence check and the read: the path exists, so it is not
// reported as missing, but open fails. Unlike a missing file this is an error, and it is both
// returned and logged.
TEST_F(FileTest, UnpackFileThatCannotBeOpened) {
  // A socket has a status but no contents to open.
  std::string path = dir_.path() + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminator, which
  // comes from the zeroed struct because copy writes none.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The descriptor is closed straight after the call, before the assertions, which may leave the
  // test early.
  Settings s;
  auto r = Unpack(path, s);
  ::close(fd);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Text(), "open " + path + ": no such device or address");
  EXPECT_EQ(Logged(), (std::vector<Entry>{
                          {L::kError, "Failed to open config file: open " +
                                          path + ": no such device or address"},
                      }));
}

// Unpack starts from default settings here. A type error keeps the URI that was read before it,
// while a syntax error sets nothing.
TEST_F(FileTest, UnpackDecodes) {
  struct Case {
    std::string name;
    std::string content;
    Settings want;
    std::string error;
  };
  // Settings made by a function, not braces: g++ 12 at -O3 misreads the
  // clean-up of a braced Settings inside a case as touching an unset string.
  std::vector<Case> cases;
  cases.push_back({"settings",
                   "address: x\nscrape_uri: http://h\ninsecure: On\n",
                   MakeSettings("http://h", true), ""});
  cases.push_back({"empty file", "", MakeSettings("", false), "EOF"});
  cases.push_back({"type error", "scrape_uri: http://h\ninsecure: maybe\n",
                   MakeSettings("http://h", false),
                   "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str "
                   "`maybe` into bool"});
  // YAML forbids tabs as indentation. Only the start of the message is given, so the parser's
  // wording after the line number stays open.
  cases.push_back({"syntax error", "scrape_uri: http://h\n\tinsecure: true\n",
                   MakeSettings("", false), "yaml: line 2: "});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("q.yaml", c.content);
    Settings s;
    auto r = Unpack(path, s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_error());
      // A prefix check for the sake of the syntax case; the other errors are written out in full.
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
    EXPECT_EQ(s.ScrapeUri, c.want.ScrapeUri);
    EXPECT_EQ(s.Insecure, c.want.Insecure);
  }
  // Decode errors are returned but not logged by Unpack, so after all the cases the fixture's
  // capture must still be empty.
  EXPECT_EQ(Logged(), std::vector<Entry>{});
}

// The directory passes the existence check and the open, and fails at the read.
TEST_F(FileTest, UnpackDirectoryFailsToRead) {
  Settings s;
  auto r = Unpack(dir_.path(), s);
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Text(), "read " + dir_.path() + ": is a directory");
}

// Any kind of entry counts, a directory included. Symbolic links are followed, so one whose target
// is missing does not exist for this check.
TEST_F(FileTest, FileExists) {
  std::string file = dir_.Write("f", "x");
  std::string dangling = dir_.path() + "/dangling";
  ASSERT_EQ(::symlink("/nonexistent/target", dangling.c_str()), 0);
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(dir_.path()));
  EXPECT_FALSE(FileExists(dir_.path() + "/none"));
  EXPECT_FALSE(FileExists(file + "/below"));
  EXPECT_FALSE(FileExists(dangling));
}

// ---- scrape URI ----

TEST(ValidateURI, Accepts) {
  // The scheme is matched without regard to case. User names, bracketed IPv6 hosts, ports,
  // queries, fragments and percent escapes with two hex digits all pass.
  for (const char* uri : {"http://localhost:9100/metrics", "https://h",
                          "HTTPS://h/x?y=1", "http://h/a#b", "http://h/?q=#x",
                          "http://user@[::1]:80/p", "http://h/%41"}) {
    SCOPED_TRACE(uri);
    auto r = ValidateURI(uri);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
}

TEST(ValidateURI, Refuses) {
  // These parse as URIs but have the wrong scheme or none, and the scheme is reported in lower
  // case. In localhost:9100 the part before the colon is taken for the scheme, so a host and port
  // alone are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://h/x", "unsupported scheme: ftp"},
      {"FTP://h/x", "unsupported scheme: ftp"},
      {"/metrics", "unsupported scheme: "},
      {"/metrics#x", "unsupported scheme: "},
      {"localhost:9100", "unsupported scheme: localhost"},
      {"mailto:a@b", "unsupported scheme: mailto"},
  };
  for (const auto& [uri, text] : cases) {
    SCOPED_TRACE(uri);
    auto r = ValidateURI(uri);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), text);
  }
  // These do not parse at all. A text without a scheme must begin with a slash to count as well
  // formed, so h/x lands here while /metrics is refused for its scheme.
  for (const char* bad : {"", "http//h", "h/x", "http://h/a b", "http://[::1/",
                          "http://h/%zz", "1http://h"}) {
    SCOPED_TRACE(bad);
    auto r = ValidateURI(bad);
    ASSERT_TRUE(r.has_error());
    EXPECT_TRUE(r.error().Text().starts_with("invalid URI format: "))
        << r.error().Text();
    // The reason after the prefix may change its wording but must not be missing.
    EXPECT_GT(r.error().Text().size(),
              std::string("invalid URI format: ").size());
  }
}

// The log set-up of FileTest without the temporary directory; the one test that needs a file makes
// its own.
class ScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::Level::kDebug); }
  void TearDown() override { log::testing::ResetServiceLog(); }
  std::vector<std::string> Messages() const { return capture_.Messages(); }
  log::ScopedCapture capture_;
};

// A usable URI is left as given, and nothing is logged for it.
TEST_F(ScrapeTest, ChecksKeepAValidUri) {
  Options o;
  o.scrape_uri = "https://h/x";
  CheckScrapeOptions(o);
  EXPECT_EQ(o.scrape_uri, "https://h/x");
  EXPECT_EQ(Messages(), std::vector<std::string>{});
}

// The check returns no error: it overwrites the refused URI in the options and warns. The insecure
// warning is separate and comes last, which gives three entries, all at warning level.
TEST_F(ScrapeTest, ChecksReplaceAnUnusableUriAndWarnInsecure) {
  Options o;
  o.scrape_uri = "ftp://h/x";
  o.insecure = true;
  CheckScrapeOptions(o);
  EXPECT_EQ(o.scrape_uri, "");
  auto entries = capture_.Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.level, log::Level::kWarning);
  EXPECT_EQ(
      Messages(),
      (std::vector<std::string>{
          "Invalid scrape uri: unsupported scheme: ftp",
          "Use default scrape uri: ",
          "Insecure mode enabled, this is not recommended for production use.",
      }));
}

TEST_F(ScrapeTest, OverrideFromTheCommandLine) {
  TempDir dir;
  std::string path = dir.Write("q.yaml", "scrape_uri: http://file/x\n");
  struct Case {
    std::string name;
    std::string option;
    std::string want;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"no option: the file's value", "", "http://file/x", {}},
      {"valid option wins",
       "https://cli/y",
       "https://cli/y",
       {"Using command-line parameters to override configuration parameters"}},
      {"refused option counts as not given",
       "ftp://cli/y",
       "http://file/x",
       {"Invalid scrape uri: unsupported scheme: ftp",
        "Use default scrape uri: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares its own messages, so it needs a capture of its own.
    log::ScopedCapture capture;
    Options o;
    o.scrape_uri = c.option;
    CheckScrapeOptions(o);
    Settings s;
    ASSERT_TRUE(Unpack(path, s).has_value());
    OverrideScrapeUri(o, s);
    EXPECT_EQ(s.ScrapeUri, c.want);
    EXPECT_EQ(capture.Messages(), c.messages);
  }
}

// The insecure flag on the command line does not reach the settings; only the file decides it.
// With no URI option given, the file's URI stays too.
TEST_F(ScrapeTest, InsecureNeverOverridden) {
  Options o;
  o.insecure = true;
  Settings s{"http://file", false};
  OverrideScrapeUri(o, s);
  EXPECT_FALSE(s.Insecure);
  EXPECT_EQ(s.ScrapeUri, "http://file");
}

}  // namespace
}  // namespace quorvane::config
