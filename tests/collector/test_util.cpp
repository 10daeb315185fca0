/*
 * Feeds collections with fixed reports, records what they emit, and compares text with goldens
 * kept in the source tree. Decoded JSON goes into a source closure that counts its calls through a
 * counter shared with the test, and the sink turns each emitted sample into strings of its own.
 * For whole expositions, a metric is gathered through two nested registries, encoded and masked,
 * which makes the text stable enough to compare with a golden. Unreadable or undecodable input
 * throws, whereas gathering and golden problems come back as text for the test to show.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "exposition/encode.h"
#include "exposition/registry.h"
#include "lvm/decode.h"

namespace quorvane::collector::testing {

std::vector<lvm::LvmInfo> ReportOf(std::string_view json) {
  auto decoded = lvm::DecodeReport(json);
  // gtest reports an exception as a failure of the running test, so callers use the result without
  // a check of their own.
  if (!decoded) throw std::runtime_error(decoded.error().Text());
  return std::move(decoded->Report);
}

// Paths start at QUORVANE_SOURCE_DIR, so the working directory does not matter. Binary mode keeps
// the bytes as they are, which the exact comparison in CompareGolden relies on.
std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/" + relative,
                   std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + relative);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<lvm::LvmInfo> FixtureReport(const std::string& relative) {
  return ReportOf(ReadSourceFile(relative));
}

CountingSource SourceOf(std::vector<lvm::LvmInfo> report) {
  CountingSource s;
  // The closure holds its own shared_ptr to the counter, so the test reads the same count even
  // after the source was copied or moved elsewhere.
  s.source = [calls = s.calls,
              report =
                  std::move(report)]() -> Result<std::vector<lvm::LvmInfo>> {
    ++*calls;
    // The capture is const in this lambda, so it is copied, not moved out, and later calls get the
    // full report too.
    return report;
  };
  return s;
}

CountingSource FailingSource(Failure failure) {
  CountingSource s;
  s.source = [calls = s.calls,
              failure =
                  std::move(failure)]() -> Result<std::vector<lvm::LvmInfo>> {
    // Failed calls count as well, so a test can see how often a source was tried.
    ++*calls;
    return failure;
  };
  return s;
}

void RecordingSink::Gauge(const exposition::Desc& desc, double value,
                          std::span<const std::string_view> label_values) {
  // Names and label values are copied into strings because the samples outlive this call and the
  // views passed to it.
  Emitted e{desc.fq_name, desc.help, desc.variable_labels, {}, value};
  for (auto v : label_values) e.label_values.emplace_back(v);
  samples.push_back(std::move(e));
}

// Goes through all samples instead of stopping at the first match, so a duplicate is noticed too.
// The reference points into `samples` and is good only until another sample is recorded.
const Emitted& RecordingSink::Only(std::string_view name) const {
  const Emitted* found = nullptr;
  int count = 0;
  for (const auto& s : samples) {
    if (s.name == name) {
      found = &s;
      ++count;
    }
  }
  if (count != 1) {
    // ADD_FAILURE marks the test failed but does not leave it, so a reference is still needed: an
    // empty static sample whose value is 0.
    ADD_FAILURE() << "expected one sample of " << name << ", got " << count;
    static const Emitted kNone{};
    return kNone;
  }
  return *found;
}

std::vector<std::string> RecordingSink::Names() const {
  std::vector<std::string> names;
  for (const auto& s : samples) names.push_back(s.name);
  return names;
}

std::string GatherText(std::shared_ptr<const Metric> metric) {
  // Plain Registry is the collector's; it is itself registered in the exposition registry below.
  auto registry = std::make_shared<Registry>();
  registry->Register(std::move(metric));
  exposition::Registry reg;
  if (auto r = reg.Register(registry); !r)
    return "ERROR: registering: " + r.error().Text();
  auto gathered = reg.Gather();
  if (!gathered) return "ERROR: " + gathered.error().Text();
  return MaskBuildAndTiming(
      exposition::EncodeToString(*gathered, exposition::Format::kText));
}

std::string MaskBuildAndTiming(const std::string& text) {
  static const std::regex revision(R"re(revision="[^"]*")re");
  static const std::regex compiler(R"re(compiler="[^"]*")re");
  // The leading \n ties the match to the start of a line, so HELP and TYPE lines stay as they are.
  // Group 1 keeps name and labels, and only the value after the space is replaced.
  static const std::regex duration(
      R"re((\nquorvane_collect_duration_seconds\{[^}]*\} )\S+)re");
  std::string out = std::regex_replace(text, revision, "revision=\"REVISION\"");
  out = std::regex_replace(out, compiler, "compiler=\"COMPILER\"");
  static const std::regex age(R"re((\nquorvane_report_age_seconds )\S+)re");
  out = std::regex_replace(out, age, "$1DURATION");
  // Counts of this process, whatever ran before in it.
  static const std::regex runs(
      R"re((\nquorvane_lvm_runs_total\{[^}]*\} )\S+)re");
  out = std::regex_replace(out, runs, "$1RUNS");
  return std::regex_replace(out, duration, "$1DURATION");
}

namespace {

bool UpdateGolden() {
  const char* update = std::getenv("QUORVANE_UPDATE_GOLDEN");
  // Only the exact value 1 counts; unset, empty or "true" leaves the goldens alone.
  return update != nullptr && std::string_view(update) == "1";
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A plain line diff (longest common subsequence), capped for readability.
std::string LineDiff(const std::vector<std::string>& a,
                     const std::vector<std::string>& b) {
  const size_t n = a.size(), m = b.size();
  // The table needs about n * m cells. 2000 lines against 2000 just fit; beyond that only the
  // first differing line is shown.
  if (n * m > 4'000'000) {
    size_t k = 0;
    while (k < n && k < m && a[k] == b[k]) ++k;
    return "line " + std::to_string(k + 1) + ":\n- " +
           (k < n ? a[k] : "<end>") + "\n+ " + (k < m ? b[k] : "<end>") + "\n";
  }
  // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column of zeros stand for the ends.
  std::vector<std::vector<uint32_t>> lcs(n + 1,
                                         std::vector<uint32_t>(m + 1, 0));
  // Runs backwards because each cell needs its neighbours at i + 1 and j + 1.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1
                               : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out;
  int shown = 0;
  size_t i = 0, j = 0;
  while ((i < n || j < m) && shown < 60) {
    if (i < n && j < m && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      // Ties go to b, so a changed line prints its new text before the old: {x} against {y} gives
      // "+ y", then "- x". The i == n test comes first to keep lcs[i + 1] inside the table.
      out += "+ " + b[j++] + "\n";
      ++shown;
    } else {
      out += "- " + a[i++] + "\n";
      ++shown;
    }
  }
  if (shown == 60) out += "...\n";
  return out;
}

}  // namespace

std::string CompareGolden(const std::string& relative, const std::string& got) {
  const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/" + relative;
  std::string want;
  try {
    want = ReadSourceFile(relative);
  } catch (const std::exception& e) {
    // A missing golden is an error unless goldens are being updated; then `want` stays empty and
    // the diff shows the whole text as added.
    if (!UpdateGolden()) {
      return std::string(e.what()) + " (QUORVANE_UPDATE_GOLDEN=1 writes it)";
    }
  }
  if (want == got) return {};
  const std::string diff = LineDiff(SplitLines(want), SplitLines(got));
  if (UpdateGolden()) {
    // A new golden passes only once its diff was looked at and committed.
    std::ofstream(path, std::ios::binary) << got;
    return "golden rewritten, review the diff: " + relative + "\n" + diff;
  }
  return "golden " + relative +
         " differs (- golden, + got; QUORVANE_UPDATE_GOLDEN=1 rewrites):\n" +
         diff;
}

}  // namespace quorvane::collector::testing
