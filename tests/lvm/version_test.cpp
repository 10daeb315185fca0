/*
 * Tests reading the versions of lvm, its library and the kernel driver, first from fixed text and
 * then from a command that is really run. ParseLvmVersion gets literal outputs; QueryLvmVersion
 * gets shell scripts written into a scratch directory, or the machine's own lvm. ScopedCommand
 * links the two sides: it sets the configured command, which QueryLvmVersion uses without taking
 * it as an argument, so it must be alive during the query.
 */
#include "lvm/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lvm/acquire.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::WriteExecutable;

// Debian 12's lvm2 on a kernel without device-mapper, as run_cmd hands it on
// (standard error in the same stream).
constexpr std::string_view kDebian12 =
    "  LVM version:     2.03.16(2) (2022-05-18)\n"
    "  Library version: 1.02.185 (2022-05-18)\n"
    "  Configuration:   ./configure --build=x86_64-linux-gnu --prefix=/usr\n"
    "  /dev/mapper/control: open failed: No such device\n"
    "  Failure to communicate with kernel device-mapper driver.\n"
    "  Incompatible libdevmapper 1.02.185 (2022-05-18) and kernel driver "
    "(unknown version).\n";

TEST(ParseLvmVersion, ReadsEachLineWhereverItStands) {
  struct Case {
    std::string name;
    std::string output;
    LvmVersion want;
  };
  // A value ends at the first blank or line end, so "2.03.16(2) (2022-05-18)" gives "2.03.16(2)"
  // and no carriage return is kept. A missing library or driver line leaves its field empty and is
  // no error.
  const Case cases[] = {
      {"no device-mapper",
       std::string(kDebian12),
       {"2.03.16(2)", "1.02.185", ""}},
      {"with a driver",
       "  LVM version:     2.03.22(2) (2023-08-02)\n  Library version: "
       "1.02.196 (2023-08-02)\n"
       "  Driver version:  4.48.0\n  Configuration:   ./configure\n",
       {"2.03.22(2)", "1.02.196", "4.48.0"}},
      {"warnings first, CRLF, tabs",
       "  WARNING: Failed to connect to lvmetad.\r\n\tLVM "
       "version:\t2.02.187(2)-RHEL7\r\n"
       "Library version: 1.02.170-RHEL7\r\nDriver version: 4.37.1\r\n",
       {"2.02.187(2)-RHEL7", "1.02.170-RHEL7", "4.37.1"}},
      {"only the lvm line", "LVM version: 2.03.11(2)", {"2.03.11(2)", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseLvmVersion(c.output);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseLvmVersion, WithoutTheLvmLineFails) {
  // The third output has the label but no value: that counts as missing, and nothing is borrowed
  // from the next line. In the last one the label is not the first thing on its line, so it does
  // not match.
  for (std::string_view output :
       {"", "{\"report\": []}\n",
        "  LVM version:\n  Library version: 1.02.185\n",
        "  Library version: 1.02.185 (2022-05-18)\n",
        "# LVM version: 2.03.16\n"}) {
    SCOPED_TRACE(output);
    auto got = ParseLvmVersion(output);
    ASSERT_TRUE(got.has_error());
    EXPECT_EQ(got.error().Text(), "no \"LVM version:\" line in its output");
  }
}

// The configured command for one test; the default again afterwards.
class ScopedCommand {
 public:
  explicit ScopedCommand(std::string words) {
    AcquisitionSettings settings;
    settings.command = std::move(words);
    Configure(settings);
  }
  // Goes back to the defaults, not to the settings found on construction, so an inner instance
  // that ends also undoes an outer one.
  ~ScopedCommand() { Configure({}); }
};

TEST(QueryLvmVersion, RunsTheConfiguredCommandWithVersion) {
  ScratchDir dir;
  // The script saves its arguments beside itself, one a line, and sends the library line to
  // standard error, so the result is complete only if both streams are read.
  WriteExecutable(dir.path() / "my lvm", R"SH(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
echo "  LVM version:     9.99.1(2) (2030-01-01)"
echo "  Library version: 1.99.2 (2030-01-01)" >&2
echo "  Driver version:  5.0.0"
)SH");
  ScopedCommand command((dir.path() / "my lvm").string() + " --config x");
  // "my lvm" holds a blank: the configured words split there.
  auto failed = QueryLvmVersion(std::chrono::seconds(10));
  ASSERT_TRUE(failed.has_error());
  // The first word is now a path ending in "/my", which does not exist; 127 is the usual status
  // for a command not found.
  EXPECT_TRUE(failed.error().Text().starts_with("lvm version: exit status 127"))
      << failed.error().Text();

  fs::rename(dir.path() / "my lvm", dir.path() / "lvm");
  ScopedCommand fixed((dir.path() / "lvm").string() + " --config x");
  auto got = QueryLvmVersion(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (LvmVersion{"9.99.1(2)", "1.99.2", "5.0.0"}));
  // The configured words come first and "version" is added after them.
  EXPECT_EQ(ReadFile(dir.path() / "args"), "--config\nx\nversion\n");
}

TEST(QueryLvmVersion, AnswerWithoutVersionFails) {
  ScratchDir dir;
  WriteExecutable(dir.path() / "lvm", "#!/bin/sh\necho '{\"report\": []}'\n");
  ScopedCommand command((dir.path() / "lvm").string());
  auto got = QueryLvmVersion(std::chrono::seconds(10));
  ASSERT_TRUE(got.has_error());
  // The script exits with 0, so the error is the parser's own text behind an "lvm version: "
  // prefix.
  EXPECT_EQ(got.error().Text(),
            "lvm version: no \"LVM version:\" line in its output");
}

TEST(QueryLvmVersion, HungLvmIsStoppedAtTheTimeout) {
  ScratchDir dir;
  // With exec the shell becomes the sleep, so there is one process to end and not a shell with a
  // child that could outlive it.
  WriteExecutable(dir.path() / "lvm", "#!/bin/sh\nexec sleep 300\n");
  ScopedCommand command((dir.path() / "lvm").string());
  auto got = QueryLvmVersion(std::chrono::milliseconds(200));
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().Text(), "lvm version did not finish within 200ms");
}

// The lvm2 of this machine (Debian 12's 2.03.16 here), read as the exporter
// reads it; skipped where none is installed.
TEST(QueryLvmVersion, RealLvm) {
  if (::access("/sbin/lvm", X_OK) != 0) GTEST_SKIP() << "no /sbin/lvm";
  ScopedEnv quiet("LVM_SUPPRESS_FD_WARNINGS", "1");
  ScopedCommand command("/sbin/lvm");
  auto got = QueryLvmVersion(std::chrono::seconds(30));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->lvm.starts_with("2.")) << got->lvm;
  EXPECT_TRUE(got->library.starts_with("1.02.")) << got->library;
  // The kernel has the driver when it lists it; /dev/mapper/control may be
  // there without it.
  const bool device_mapper =
      testing::ReadFile("/proc/misc").find("device-mapper") !=
      std::string::npos;
  // Both sides must agree: a driver version with the driver listed, an empty one without it.
  EXPECT_EQ(got->driver.empty(), !device_mapper) << got->driver;
}

}  // namespace
}  // namespace quorvane::lvm
