// The PV, VG and LV families over small reports: which report key feeds which
// gauge, in which order, and how each kind of value reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collector/lv_exporter.h"
#include "collector/pv_exporter.h"
#include "collector/vg_exporter.h"
#include "exposition/registry.h"
#include "log/plain_log.h"
#include "test_util.h"

namespace quorvane::collector {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::RecordingSink;
using testing::ReportOf;
using testing::SourceOf;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Wraps a text as a JSON string literal, escaping only the double quote and the backslash: a"b
// becomes "a\"b". Control characters pass through unescaped, so a text with a newline has to be
// written as raw JSON, as the LV info test does.
std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every value is written as a JSON string, even a number such as "7", because the conversions
// under test start from the printed text. An empty field list gives "{}", which stands for a
// record lacking even its uuid.
std::string Record(const Fields& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    // The opening brace is already in the buffer, so a size above 1 means at least one field was
    // written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += JsonText(k) + ": " + JsonText(v);
  }
  return out + "}";
}

// A report of one element holding the given records of one kind.
std::string ReportJson(std::string_view kind,
                       const std::vector<Fields>& records) {
  std::string list;
  for (const auto& r : records) {
    // An empty list can serve as the first-record test because Record never returns less than
    // "{}". With records {A} and {} the list becomes "A, {}".
    if (!list.empty()) list += ", ";
    list += Record(r);
  }
  // The report always has exactly one element. Tests that need several elements, or records of two
  // kinds in one element, spell out their JSON themselves.
  return "{\"report\": [{" + JsonText(kind) + ": [" + list + "]}]}";
}

// Runs the collection operation of the family for `kind` ("pv", "vg", "lv")
// over the report, capturing the plain log.
struct Collected {
  // Holds what the family emitted and the errors it reported, so a test can check both after the
  // exporter is gone.
  RecordingSink sink;
  std::vector<std::string> log;
  // Return value of the family's collect call: true also for a report without records, false when
  // the report could not be had.
  bool acquired = false;
};

// Builds a fresh exporter over a source serving the parsed JSON and runs it once, so no state
// carries over between calls. A kind other than "pv" or "vg" runs the LV family, so a mistyped
// kind shows up as LV samples and not as an error.
Collected CollectFamily(std::string_view kind, const std::string& json) {
  Collected out;
  auto source = SourceOf(ReportOf(json)).source;
  // The capture has to exist before the collection starts, or lines logged while converting values
  // would be missed.
  log::plain::ScopedCapture capture;
  if (kind == "pv") {
    out.acquired = NewPvExporter(source).PvCollect(out.sink);
  } else if (kind == "vg") {
    out.acquired = NewVgExporter(source).VgCollect(out.sink);
  } else {
    out.acquired = NewLvExporter(source).LvCollect(out.sink);
  }
  // The lines are copied out here because the capture ends with this function, while the tests
  // look at the log afterwards.
  out.log = capture.Lines();
  return out;
}

// ---------------------------------------------------------------------------
// Wiring: one record with every gauge field of the family's list set to a
// value of its own. Each list row needs its test row here, which says the text
// lvm prints, the exposed name and the value it reads as; the gauges come out
// in the list's order.

struct Wire {
  // Key in the report record, which is also what ties this row to its row in the gauge list.
  std::string key;
  std::string text;
  std::string metric;
  // Expected reading in base units: bytes for sizes, seconds since the epoch for times, and 1, 0
  // or -1 for flags.
  double value;
};

// Rows must stand in the order of the PV gauge list. The sizes and counts all differ, so two
// gauges with swapped keys would fail; the flags can only vary between 1, 0 and -1. Units are
// powers of 1024: 64.00m is 64 * 1048576 = 67108864 and 508.00k is 508 * 1024 = 520192. The
// exposed names are not uniform, since some sizes carry _bytes and others, such as pv_pv_free, do
// not, so each name is written out in full.
const std::vector<Wire> kPvWiring = {
    {"dev_size", "64.00m", "pv_pv_dev_size_bytes", 67108864},
    {"pe_start", "1.00m", "pv_pv_pe_start", 1048576},
    {"pv_allocatable", "allocatable", "pv_pv_allocatable", 1},
    {"pv_ba_size", "2.00m", "pv_pv_ba_size_bytes", 2097152},
    {"pv_ba_start", "3.00m", "pv_pv_ba_start", 3145728},
    {"pv_duplicate", "", "pv_pv_duplicate", 0},
    {"pv_exported", "exported", "pv_pv_exported", 1},
    {"pv_ext_vsn", "2", "pv_pv_ext_vsn", 2},
    {"pv_free", "48.00m", "pv_pv_free", 50331648},
    {"pv_in_use", "unknown", "pv_pv_in_use", -1},
    {"pv_major", "7", "pv_pv_major", 7},
    {"pv_minor", "3", "pv_pv_minor", 3},
    {"pv_mda_count", "4", "pv_pv_mda_count", 4},
    {"pv_mda_free", "508.00k", "pv_pv_mda_free", 520192},
    {"pv_mda_size", "1020.00k", "pv_pv_mda_size_bytes", 1044480},
    {"pv_mda_used_count", "5", "pv_pv_mda_used_count", 5},
    {"pv_missing", "missing", "pv_pv_missing", 1},
    {"pv_pe_alloc_count", "6", "pv_pv_pe_alloc_count", 6},
    {"pv_pe_count", "15", "pv_pv_pe_count", 15},
    {"pv_size", "60.00m", "pv_pv_size_bytes", 62914560},
    {"pv_used", "12.00m", "pv_pv_used", 12582912},
};

// Same rules as the PV table: list order, and no two sizes or counts alike. vg_free and
// vg_free_count are told apart by their readings, 48.00m as 50331648 bytes against a plain 12, as
// are vg_extent_size and vg_extent_count with 4194304 and 15.
const std::vector<Wire> kVgWiring = {
    {"lv_count", "1", "vg_vg_lv_count", 1},
    {"max_lv", "2", "vg_vg_max_lv", 2},
    {"max_pv", "3", "vg_vg_max_pv", 3},
    {"pv_count", "4", "vg_vg_pv_count", 4},
    {"snap_count", "5", "vg_vg_snap_count", 5},
    {"vg_clustered", "clustered", "vg_vg_clustered", 1},
    {"vg_exported", "", "vg_vg_exported", 0},
    {"vg_extendable", "extendable", "vg_vg_extendable", 1},
    {"vg_extent_count", "15", "vg_vg_extent_count", 15},
    {"vg_extent_size", "4.00m", "vg_vg_extent_size_bytes", 4194304},
    {"vg_free", "48.00m", "vg_vg_free_bytes", 50331648},
    {"vg_free_count", "12", "vg_vg_free_count", 12},
    {"vg_mda_copies", "6", "vg_vg_mda_copies", 6},
    {"vg_mda_count", "7", "vg_vg_mda_count", 7},
    {"vg_mda_free", "508.00k", "vg_vg_mda_free_bytes", 520192},
    {"vg_mda_size", "1020.00k", "vg_vg_mda_size_bytes", 1044480},
    {"vg_mda_used_count", "8", "vg_vg_mda_used_count", 8},
    {"vg_missing_pv_count", "9", "vg_vg_missing_pv_count", 9},
    {"vg_partial", "unknown", "vg_vg_partial", -1},
    {"vg_seqno", "10", "vg_vg_seqno", 10},
    {"vg_shared", "shared", "vg_vg_shared", 1},
    {"vg_size", "60.00m", "vg_vg_size_bytes", 62914560},
};

// Same order rule as above. Times carry their own offset and are read as UTC seconds: 10:00:00
// +0800 is 02:00:00 UTC, giving 1682906400, and 09:05:07 -0530 is 14:35:07 UTC, giving 1705329307.
// A -1 in lv_major or raidintegrityblocksize is an ordinary number kept as printed, whereas the -1
// of a flag comes from the text "unknown". Percentages keep their scale, so 100.00 reads as 100
// and not as 1.
const std::vector<Wire> kLvWiring = {
    {"cache_dirty_blocks", "1", "lv_lv_cache_dirty_blocks", 1},
    {"cache_read_hits", "2", "lv_lv_cache_read_hits", 2},
    {"cache_read_misses", "3", "lv_lv_cache_read_misses", 3},
    {"cache_total_blocks", "4", "lv_lv_cache_total_blocks", 4},
    {"cache_used_blocks", "5", "lv_lv_cache_used_blocks", 5},
    {"cache_write_hits", "6", "lv_lv_cache_write_hits", 6},
    {"cache_write_misses", "7", "lv_lv_cache_write_misses", 7},
    {"copy_percent", "8.50", "lv_lv_copy_percent", 8.5},
    {"data_percent", "9.25", "lv_lv_data_percent", 9.25},
    {"integritymismatches", "10", "lv_lv_integritymismatches", 10},
    {"lv_active_exclusively", "active exclusively", "lv_lv_active_exclusively",
     1},
    {"lv_active_locally", "", "lv_lv_active_locally", 0},
    {"lv_active_remotely", "unknown", "lv_lv_active_remotely", -1},
    {"lv_allocation_locked", "allocation locked", "lv_lv_allocation_locked", 1},
    {"lv_check_needed", "", "lv_lv_check_needed", 0},
    {"lv_converting", "converting", "lv_lv_converting", 1},
    {"lv_device_open", "unknown", "lv_lv_device_open", -1},
    {"lv_fixed_minor", "fixed minor", "lv_lv_fixed_minor", 1},
    {"lv_historical", "", "lv_lv_historical", 0},
    {"lv_image_synced", "image synced", "lv_lv_image_synced", 1},
    {"lv_inactive_table", "unknown", "lv_lv_inactive_table", -1},
    {"lv_initial_image_sync", "initial image sync", "lv_lv_initial_image_sync",
     1},
    {"lv_kernel_major", "253", "lv_lv_kernel_major", 253},
    {"lv_kernel_minor", "11", "lv_lv_kernel_minor", 11},
    {"lv_live_table", "live table present", "lv_lv_live_table", 1},
    {"lv_major", "-1", "lv_lv_major", -1},
    {"lv_merge_failed", "unknown", "lv_lv_merge_failed", -1},
    {"lv_merging", "", "lv_lv_merging", 0},
    {"lv_metadata_size", "4.00m", "lv_lv_metadata_size_bytes", 4194304},
    {"lv_minor", "12", "lv_lv_minor", 12},
    {"lv_read_ahead", "128.00k", "lv_lv_read_ahead_bytes", 131072},
    {"lv_size", "40.00m", "lv_lv_size_bytes", 41943040},
    {"lv_skip_activation", "skip activation", "lv_lv_skip_activation", 1},
    {"lv_snapshot_invalid", "", "lv_lv_snapshot_invalid", 0},
    {"lv_suspended", "suspended", "lv_lv_suspended", 1},
    {"lv_time", "2023-05-01 10:00:00 +0800", "lv_lv_time", 1682906400},
    {"lv_time_removed", "2024-01-15 09:05:07 -0530", "lv_lv_time_removed",
     1705329307},
    {"metadata_percent", "13.75", "lv_lv_metadata_percent", 13.75},
    {"origin_size", "8.00m", "lv_lv_origin_size_bytes", 8388608},
    {"raid_max_recovery_rate", "14", "lv_lv_raid_max_recovery_rate", 14},
    {"raid_min_recovery_rate", "15", "lv_lv_raid_min_recovery_rate", 15},
    {"raid_mismatch_count", "16", "lv_lv_raid_mismatch_count", 16},
    {"raid_write_behind", "17", "lv_lv_raid_write_behind", 17},
    {"raidintegrityblocksize", "-1", "lv_lv_raidintegrityblocksize", -1},
    {"seg_count", "18", "lv_lv_seg_count", 18},
    {"snap_percent", "19.5", "lv_lv_snap_percent", 19.5},
    {"sync_percent", "100.00", "lv_lv_sync_percent", 100},
    {"vdo_saving_percent", "20.25", "lv_lv_vdo_saving_percent", 20.25},
    {"vdo_used_size", "1.00g", "lv_lv_vdo_used_size_bytes", 1073741824},
    {"writecache_error", "21", "lv_lv_writecache_error", 21},
    {"writecache_free_blocks", "22", "lv_lv_writecache_free_blocks", 22},
    {"writecache_total_blocks", "23", "lv_lv_writecache_total_blocks", 23},
    {"writecache_writeback_blocks", "24", "lv_lv_writecache_writeback_blocks",
     24},
};

// A row of a family's gauge list as the family sees it.
struct ListRow {
  // Used only to label failures in the wiring test; matching goes by key.
  std::string step;
  std::string key;
};
// Keeps two of the six columns of a gauge list and drops the rest. The # operator turns the bare
// tokens into strings, and the trailing comma lets consecutive rows join into one initializer
// list. A column added to the lists has to be added here too, or the expansion no longer compiles.
#define LIST_ROW(step, key, Field, gauge, conversion, help) {#step, #key},
// These three vectors come from the gauge list macros themselves, so a gauge added to a list
// appears here by itself and then fails the wiring tests until its row is written.
const std::vector<ListRow> kPvList = {QUORVANE_LVM_PV_GAUGES(LIST_ROW)};
const std::vector<ListRow> kVgList = {QUORVANE_LVM_VG_GAUGES(LIST_ROW)};
const std::vector<ListRow> kLvList = {QUORVANE_LVM_LV_GAUGES(LIST_ROW)};
#undef LIST_ROW

// Holds pointers to the namespace-scope tables, which live as long as the test program, so copying
// a case is cheap and leaves nothing dangling.
struct WiringCase {
  std::string kind;
  const std::vector<ListRow>* list;
  const std::vector<Wire>* rows;
};

// Searches by key and not by position, so a misplaced row is reported by the order test alone and
// does not make every later gauge fail as well. Returns null when the key has no row; the result
// points into the static table.
const Wire* TestRow(const WiringCase& c, const std::string& key) {
  for (const auto& w : *c.rows) {
    if (w.key == key) return &w;
  }
  return nullptr;
}

class Wiring : public ::testing::TestWithParam<WiringCase> {};

TEST_P(Wiring, EveryListRowHasATestRow) {
  const auto& c = GetParam();
  std::vector<std::string> listed, tested;
  for (const auto& row : *c.list) listed.push_back(row.key);
  for (const auto& w : *c.rows) tested.push_back(w.key);
  // The comparison covers both length and order, so a row that is missing, left over, repeated or
  // out of place fails here.
  EXPECT_THAT(tested, ElementsAreArray(listed));
}

TEST_P(Wiring, EveryKeyFeedsItsOwnGaugeInListOrder) {
  const auto& c = GetParam();
  // The uuid comes first as the record's identity. It has no wiring row because it feeds no gauge
  // and only appears as a label.
  Fields fields = {{c.kind + "_uuid", "UUID-1"}};
  for (const auto& w : *c.rows) fields.emplace_back(w.key, w.text);
  auto got = CollectFamily(c.kind, ReportJson(c.kind, {fields}));

  ASSERT_TRUE(got.acquired);
  // Each text in the tables is one its conversion accepts, including the empty and "unknown"
  // flags, so a single log line here means a key reached the wrong conversion.
  EXPECT_THAT(got.log, IsEmpty());
  EXPECT_THAT(got.sink.errors, IsEmpty());
  // The gauges, then the record's info series.
  ASSERT_EQ(got.sink.samples.size(), c.list->size() + 1);
  // The kind appears twice in the name, once as the family prefix and once as the subject, giving
  // for example pv_pv_info.
  EXPECT_EQ(got.sink.samples.back().name, c.kind + "_" + c.kind + "_info");
  for (size_t i = 0; i < c.list->size(); ++i) {
    const auto& row = (*c.list)[i];
    SCOPED_TRACE(row.step);
    const Wire* want_row = TestRow(c, row.key);
    // Stops before the null pointer is dereferenced and names the key that still needs a row.
    ASSERT_NE(want_row, nullptr) << "no test row for " << row.key;
    const auto& want = *want_row;
    const auto& s = got.sink.samples[i];
    EXPECT_EQ(s.name, want.metric);
    EXPECT_DOUBLE_EQ(s.value, want.value);
    // Gauges carry the uuid as their one label; names and relations are left to the info series.
    EXPECT_THAT(s.label_names, ElementsAre(c.kind + "_uuid"));
    EXPECT_THAT(s.label_values, ElementsAre("UUID-1"));
  }
}

// The lambda names each instance after its kind, so a failure reads as Families/Wiring with the
// suffix /pv, /vg or /lv instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Families, Wiring,
    ::testing::Values(WiringCase{"pv", &kPvList, &kPvWiring},
                      WiringCase{"vg", &kVgList, &kVgWiring},
                      WiringCase{"lv", &kLvList, &kLvWiring}),
    [](const auto& info) { return info.param.kind; });

// ---------------------------------------------------------------------------
// Flags: lvm's binary reading for every flag gauge.

struct Flag {
  std::string kind;
  // The metric name follows from this as kind, underscore, key: "pv" and "pv_allocatable" give
  // pv_pv_allocatable.
  std::string key;
  std::string word;  // what lvm prints when the flag is set
};

// The word cannot be derived from the key: pv_in_use prints "used", lv_device_open prints "open"
// and lv_inactive_table prints "inactive table present". The keys double as test names, so each
// may occur only once. No test compares this table with the gauge lists, so a new flag gauge needs
// its row added by hand.
const std::vector<Flag> kFlags = {
    {"pv", "pv_allocatable", "allocatable"},
    {"pv", "pv_duplicate", "duplicate"},
    {"pv", "pv_exported", "exported"},
    {"pv", "pv_in_use", "used"},
    {"pv", "pv_missing", "missing"},
    {"vg", "vg_clustered", "clustered"},
    {"vg", "vg_exported", "exported"},
    {"vg", "vg_extendable", "extendable"},
    {"vg", "vg_partial", "partial"},
    {"vg", "vg_shared", "shared"},
    {"lv", "lv_active_exclusively", "active exclusively"},
    {"lv", "lv_active_locally", "active locally"},
    {"lv", "lv_active_remotely", "active remotely"},
    {"lv", "lv_allocation_locked", "allocation locked"},
    {"lv", "lv_check_needed", "check needed"},
    {"lv", "lv_converting", "converting"},
    {"lv", "lv_device_open", "open"},
    {"lv", "lv_fixed_minor", "fixed minor"},
    {"lv", "lv_historical", "historical"},
    {"lv", "lv_image_synced", "image synced"},
    {"lv", "lv_inactive_table", "inactive table present"},
    {"lv", "lv_initial_image_sync", "initial image sync"},
    {"lv", "lv_live_table", "live table present"},
    {"lv", "lv_merge_failed", "merge failed"},
    {"lv", "lv_merging", "merging"},
    {"lv", "lv_skip_activation", "skip activation"},
    {"lv", "lv_snapshot_invalid", "snapshot invalid"},
    {"lv", "lv_suspended", "suspended"},
};

class Flags : public ::testing::TestWithParam<Flag> {};

TEST_P(Flags, ReadLikeLvmBinaryReport) {
  const auto& f = GetParam();
  const std::string metric = f.kind + "_" + f.key;
  // The rule is an exact match: empty and "0" read 0, "unknown" and "-1" read -1, and everything
  // else reads 1. That makes "no" a set flag, and the near misses "Unknown", "unknown " and "00"
  // read 1 too, because neither case, spaces nor numeric value is normalized.
  const std::vector<std::pair<std::string, double>> texts = {
      {"", 0},        {"0", 0},        {"unknown", -1}, {"-1", -1}, {f.word, 1},
      {"1", 1},       {"no", 1},       {"yes", 1},      {"x", 1},   {" ", 1},
      {"Unknown", 1}, {"unknown ", 1}, {"00", 1},
  };
  for (const auto& [text, value] : texts) {
    SCOPED_TRACE("text \"" + text + "\"");
    auto got = CollectFamily(
        f.kind, ReportJson(f.kind, {{{f.kind + "_uuid", "U"}, {f.key, text}}}));
    // Exact comparison is fine here, since the readings are the small whole numbers -1, 0 and 1.
    EXPECT_EQ(got.sink.Only(metric).value, value);
    // An odd word is still a valid flag, so unlike a bad size or number it must not be logged.
    EXPECT_THAT(got.log, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Flags, ::testing::ValuesIn(kFlags),
                         [](const auto& info) { return info.param.key; });

// ---------------------------------------------------------------------------
// Values that need a second look: the texts lvm really prints for the sizes
// and counts the written tables read wrongly, and texts that do not read.

struct ValueCase {
  // Becomes the test name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string kind;
  std::string key;
  std::string text;
  std::string metric;
  double value;
  std::string log_prefix;  // the one plain-log line expected; "" for none
};

// A leading "<" is dropped before reading: "<1.82t" is 1.82 * 1099511627776 = 2001111162552.32 and
// "<2.50g" is 2684354560. Special words match exactly: "auto" gives -1 silently, while "AUTO" goes
// on to the size conversion, which fails, reads 0 and logs the text in lower case. Likewise
// "unmanaged" gives a silent 0, but "managed" gives 0 with a log line. Since a failed reading and
// a real zero both give 0, the log prefix is what tells them apart.
const std::vector<ValueCase> kValueCases = {
    // Sizes lvm prints with units.
    {"PeStartIsASize", "pv", "pe_start", "1.00m", "pv_pv_pe_start", 1048576,
     ""},
    {"PeStartEmpty", "pv", "pe_start", "", "pv_pv_pe_start", 0, ""},
    {"BaSizeZeroWithSpace", "pv", "pv_ba_size", "0 ", "pv_pv_ba_size_bytes", 0,
     ""},
    {"BaStartZeroWithSpace", "pv", "pv_ba_start", "0 ", "pv_pv_ba_start", 0,
     ""},
    {"BaSizeWithUnit", "pv", "pv_ba_size", "4.00m", "pv_pv_ba_size_bytes",
     4194304, ""},
    {"PvSizeRounded", "pv", "pv_size", "<1.82t", "pv_pv_size_bytes",
     2001111162552.32, ""},
    {"MetadataSize", "lv", "lv_metadata_size", "4.00m",
     "lv_lv_metadata_size_bytes", 4194304, ""},
    {"OriginSize", "lv", "origin_size", "8.00m", "lv_lv_origin_size_bytes",
     8388608, ""},
    {"VdoUsedSize", "lv", "vdo_used_size", "<2.50g",
     "lv_lv_vdo_used_size_bytes", 2684354560, ""},
    // Read ahead: "auto", a size, or empty.
    {"ReadAheadAuto", "lv", "lv_read_ahead", "auto", "lv_lv_read_ahead_bytes",
     -1, ""},
    {"ReadAheadEmpty", "lv", "lv_read_ahead", "", "lv_lv_read_ahead_bytes", 0,
     ""},
    {"ReadAheadSize", "lv", "lv_read_ahead", "128.00k",
     "lv_lv_read_ahead_bytes", 131072, ""},
    {"ReadAheadPlain", "lv", "lv_read_ahead", "256", "lv_lv_read_ahead_bytes",
     256, ""},
    {"ReadAheadUpperAuto", "lv", "lv_read_ahead", "AUTO",
     "lv_lv_read_ahead_bytes", 0, "Error parsing size 'auto': "},
    // Metadata copies: "unmanaged" or the target count.
    {"MdaCopiesUnmanaged", "vg", "vg_mda_copies", "unmanaged",
     "vg_vg_mda_copies", 0, ""},
    {"MdaCopiesEmpty", "vg", "vg_mda_copies", "", "vg_vg_mda_copies", 0, ""},
    {"MdaCopiesCount", "vg", "vg_mda_copies", "2", "vg_vg_mda_copies", 2, ""},
    {"MdaCopiesWord", "vg", "vg_mda_copies", "managed", "vg_vg_mda_copies", 0,
     "Error convert string to float: "},
    // Plain numbers stay as lvm gives them.
    {"KernelMajorInactive", "lv", "lv_kernel_major", "-1", "lv_lv_kernel_major",
     -1, ""},
    {"PercentKeepsScale", "lv", "copy_percent", "100.00", "lv_lv_copy_percent",
     100, ""},
    {"TimeEmpty", "lv", "lv_time", "", "lv_lv_time", 0, ""},
    // Texts that do not read: 0 and the conversion's own line.
    {"SizeBadUnit", "pv", "pv_free", "12.00x", "pv_pv_free", 0,
     "Error parsing size '12.00x': "},
    {"NumberIsWord", "pv", "pv_major", "abc", "pv_pv_major", 0,
     "Error convert string to float: "},
    {"NumberWithUnit", "vg", "vg_seqno", "1.00m", "vg_vg_seqno", 0,
     "Error convert string to float: "},
    {"SizeOfVgBad", "vg", "vg_size", "lots", "vg_vg_size_bytes", 0,
     "Error parsing size 'lots': "},
    {"TimeBadForm", "lv", "lv_time", "2023-05-04T10:20:30+08:00", "lv_lv_time",
     0, "解析时间失败: "},
    {"PercentBad", "lv", "data_percent", "50%", "lv_lv_data_percent", 0,
     "Error convert string to float: "},
};

class Values : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Values, ReadAsLvmPrintsThem) {
  const auto& c = GetParam();
  auto got = CollectFamily(
      c.kind, ReportJson(c.kind, {{{c.kind + "_uuid", "U"}, {c.key, c.text}}}));
  // Compares within a few units in the last place, which the fractional byte count of the "<1.82t"
  // case needs.
  EXPECT_DOUBLE_EQ(got.sink.Only(c.metric).value, c.value);
  if (c.log_prefix.empty()) {
    EXPECT_THAT(got.log, IsEmpty());
  } else {
    // Fatal, because the next check reads the first line. It also pins that one bad value is
    // logged once and not repeated.
    ASSERT_EQ(got.log.size(), 1u) << ::testing::PrintToString(got.log);
    // A starts-with test: searching backwards from position 0 can only match at 0. Only the prefix
    // is compared, so the detail that follows it is free to change.
    EXPECT_EQ(got.log[0].rfind(c.log_prefix, 0), 0u) << got.log[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Values, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Record shapes.

struct Shape {
  std::string kind;
  size_t gauges;  // per record, the info series included
};

// Tells the two sorts of sample apart by suffix. This holds as long as no gauge in the lists has a
// name ending in _info.
bool IsInfo(const testing::Emitted& s) { return s.name.ends_with("_info"); }

class Shapes : public ::testing::TestWithParam<Shape> {};

TEST_P(Shapes, RecordWithOnlyItsUuidGivesAllGaugesAtZeroSilently) {
  const auto& c = GetParam();
  auto got = CollectFamily(
      c.kind, ReportJson(c.kind, {{{c.kind + "_uuid", "only-uuid"}}}));
  // A key absent from the record still yields its gauge, so the number of samples per record is
  // fixed. This check also protects the label access below.
  ASSERT_EQ(got.sink.samples.size(), c.gauges);
  for (const auto& s : got.sink.samples) {
    // An absent key reads like an empty text: 0 for sizes, counts, times and flags alike. The info
    // series stays at 1 because its value carries no reading.
    EXPECT_EQ(s.value, IsInfo(s) ? 1 : 0) << s.name;
    EXPECT_EQ(s.label_values[0], "only-uuid") << s.name;
    // Starts at 1 because label 0 is the uuid. Gauges have no further labels, so this loop does
    // its work on the info series, whose names must be present but empty.
    for (size_t i = 1; i < s.label_values.size(); ++i)
      EXPECT_EQ(s.label_values[i], "") << s.name << " " << s.label_names[i];
  }
  EXPECT_THAT(got.log, IsEmpty());
}

TEST_P(Shapes, EmptyUuidIsAnEmptyLabelValue) {
  const auto& c = GetParam();
  // Two records: one whose uuid is an empty string and one without the key. Both are emitted with
  // the label "", so neither is skipped and the count is twice the per-record number.
  auto got =
      CollectFamily(c.kind, ReportJson(c.kind, {{{c.kind + "_uuid", ""}}, {}}));
  ASSERT_EQ(got.sink.samples.size(), 2 * c.gauges);
  for (const auto& s : got.sink.samples) EXPECT_EQ(s.label_values[0], "");
}

TEST_P(Shapes, RecordsOfTwoElementsKeepReportOrder) {
  const auto& c = GetParam();
  const std::string id = c.kind + "_uuid";
  // Three elements: two records, none, then one. The empty element in the middle checks that it
  // neither ends the walk nor shifts what follows.
  auto json = "{\"report\": [{\"" + c.kind + "\": [{\"" + id +
              "\": \"A1\"}, {\"" + id + "\": \"A2\"}]}, {}, {\"" + c.kind +
              "\": [{\"" + id + "\": \"B\"}]}]}";
  auto got = CollectFamily(c.kind, json);
  ASSERT_EQ(got.sink.samples.size(), 3 * c.gauges);
  std::vector<std::string> order;
  for (const auto& s : got.sink.samples) {
    // Collapses runs of equal uuids, so the result also proves that a record's samples stay
    // together. Interleaved output such as A1, A2, A1 would give a longer list and fail.
    if (order.empty() || order.back() != s.label_values[0])
      order.push_back(s.label_values[0]);
  }
  EXPECT_THAT(order, ElementsAre("A1", "A2", "B"));
}

TEST_P(Shapes, ReportWithoutRecordsEmitsNothing) {
  const auto& c = GetParam();
  // Covers an empty report array, elements holding no record of this kind, and a document without
  // the report key. All three count as a successful collection with nothing to say, not as an
  // error.
  for (const char* json :
       {R"({"report": []})", R"({"report": [{}, {"seg": [{}]}]})", "{}"}) {
    auto got = CollectFamily(c.kind, json);
    EXPECT_TRUE(got.acquired);
    EXPECT_THAT(got.sink.samples, IsEmpty()) << json;
    EXPECT_THAT(got.log, IsEmpty()) << json;
  }
}

// The expected size is the family's own gauge constant plus one for the info series, so the
// constant is checked against what is really emitted.
INSTANTIATE_TEST_SUITE_P(Families, Shapes,
                         ::testing::Values(Shape{"pv", PvExporter::kGauges + 1},
                                           Shape{"vg", VgExporter::kGauges + 1},
                                           Shape{"lv",
                                                 LvExporter::kGauges + 1}),
                         [](const auto& info) { return info.param.kind; });

// ---------------------------------------------------------------------------
// Descriptors.

std::vector<std::string> DescribedNames(const auto& family) {
  // The descriptors arrive as pointers, and callers pass temporary exporters. The names are
  // therefore copied into strings before returning, and no pointer outlives the call.
  std::vector<const exposition::Desc*> descs;
  family.Describe(descs);
  std::vector<std::string> names;
  for (const auto* d : descs) names.push_back(d->fq_name);
  return names;
}

// The wired gauges, then the family's info series.
std::vector<std::string> WiredNames(const std::vector<Wire>& rows,
                                    const std::string& info) {
  // Takes the order straight from the wiring table, which is right only because another test holds
  // that table to the order of the gauge list.
  std::vector<std::string> names;
  for (const auto& w : rows) names.push_back(w.metric);
  names.push_back(info);
  return names;
}

TEST(Describe, SendsEveryDescriptorInListOrder) {
  // Describing needs no report, so an empty one is enough to build the exporters.
  auto source = SourceOf({}).source;
  EXPECT_THAT(DescribedNames(NewPvExporter(source)),
              ElementsAreArray(WiredNames(kPvWiring, "pv_pv_info")));
  EXPECT_THAT(DescribedNames(NewVgExporter(source)),
              ElementsAreArray(WiredNames(kVgWiring, "vg_vg_info")));
  EXPECT_THAT(DescribedNames(NewLvExporter(source)),
              ElementsAreArray(WiredNames(kLvWiring, "lv_lv_info")));
}

TEST(Describe, NamesAndLabelsAreValidForTheExpositionRegistry) {
  // A checked collector over all descriptors: registration validates every
  // name and label and refuses duplicates.
  struct Described final : exposition::Collector {
    // All three families sit behind one collector so that names are checked for clashes across
    // families as well as within each.
    PvExporter pv = NewPvExporter(SourceOf({}).source);
    VgExporter vg = NewVgExporter(SourceOf({}).source);
    LvExporter lv = NewLvExporter(SourceOf({}).source);
    void Describe(std::vector<const exposition::Desc*>& out) const override {
      pv.Describe(out);
      vg.Describe(out);
      lv.Describe(out);
    }
    // Left empty because only registration is under test; it emits no samples.
    void Collect(exposition::MetricSink&) const override {}
  };
  exposition::Registry reg;
  auto r = reg.Register(std::make_shared<Described>());
  // The error is read only when registration failed, as there is none to ask for on success.
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
}

// ---------------------------------------------------------------------------
// Info series: names and relations as lvm prints them, the VG of a PV or LV
// being the first VG record of its report element.

// The info sample of each record, as label name -> value.
std::vector<std::map<std::string, std::string>> InfoLabels(
    std::string_view kind, const std::string& json) {
  // The acquired flag is not checked here. A failed collection gives an empty result, which the
  // callers' size checks catch.
  auto got = CollectFamily(kind, json);
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& s : got.sink.samples) {
    if (!IsInfo(s)) continue;
    EXPECT_EQ(s.value, 1);
    // One map per info sample, in report order. The reference stays valid because nothing is
    // appended until the next sample. Using a map leaves label order out of the comparison.
    auto& labels = out.emplace_back();
    for (size_t i = 0; i < s.label_names.size(); ++i)
      labels[s.label_names[i]] = s.label_values[i];
  }
  return out;
}

using Labels = std::map<std::string, std::string>;

TEST(Info, LvNamesRelationsAndItsElementsFirstVg) {
  // Names with the characters lvm accepts, a hidden LV in brackets, a thin
  // LV of a pool, a snapshot of it, UTF-8 and JSON escapes (which lvm itself
  // refuses, but a report may still carry), and a record lacking keys.
  const std::string json = R"({"report": [
    {"vg": [{"vg_uuid": "V1", "vg_name": "vg.a+b_c-d"}, {"vg_uuid": "V2", "vg_name": "second"}],
     "lv": [
      {"lv_uuid": "L1", "lv_name": "thin.1+x_y-z", "lv_full_name": "vg.a+b_c-d/thin.1+x_y-z",
       "lv_layout": "thin,sparse", "lv_role": "public", "pool_lv": "pool", "origin": ""},
      {"lv_uuid": "L2", "lv_name": "[pool_tdata]", "lv_full_name": "vg.a+b_c-d/[pool_tdata]",
       "lv_layout": "linear", "lv_role": "private,thin,pool,data", "pool_lv": "", "origin": ""},
      {"lv_uuid": "L3", "lv_name": "snap", "lv_full_name": "vg.a+b_c-d/snap",
       "lv_layout": "thin,sparse", "lv_role": "public,snapshot,thinsnapshot",
       "pool_lv": "pool", "origin": "thin.1+x_y-z"},
      {"lv_uuid": "L4", "lv_name": "\u00e9t\u00e9 \"q\" \\ \n", "lv_full_name": "vg.a+b_c-d/\u00e9t\u00e9"},
      {"lv_uuid": "L5"}]},
    {"lv": [{"lv_uuid": "L6", "lv_name": "no vg"}]}]})";
  auto info = InfoLabels("lv", json);
  // Six LVs over two elements. Fatal, because the checks below index up to 5.
  ASSERT_EQ(info.size(), 6u);
  // Comparing the whole map pins the exact set of labels: an extra one, or a missing origin, would
  // fail even though origin is empty here. The VG is V1 and never V2.
  EXPECT_EQ(info[0], (Labels{{"lv_uuid", "L1"},
                             {"lv_name", "thin.1+x_y-z"},
                             {"lv_full_name", "vg.a+b_c-d/thin.1+x_y-z"},
                             {"vg_uuid", "V1"},
                             {"vg_name", "vg.a+b_c-d"},
                             {"lv_layout", "thin,sparse"},
                             {"lv_role", "public"},
                             {"pool_lv", "pool"},
                             {"origin", ""}}));
  // The brackets around a hidden LV are part of the printed name and are kept.
  EXPECT_EQ(info[1]["lv_name"], "[pool_tdata]");
  EXPECT_EQ(info[1]["lv_role"], "private,thin,pool,data");
  EXPECT_EQ(info[2]["origin"], "thin.1+x_y-z");
  EXPECT_EQ(info[2]["pool_lv"], "pool");
  // The JSON escapes come out as single characters: a quote, one backslash and a real newline. The
  // label value is held unescaped at this stage.
  EXPECT_EQ(info[3]["lv_name"], "\u00e9t\u00e9 \"q\" \\ \n");
  EXPECT_EQ(info[3]["lv_full_name"], "vg.a+b_c-d/\u00e9t\u00e9");
  // L5 has only a uuid, yet gets V1 and its name, because the VG is taken from the element and not
  // from the LV record. The remaining labels are present with empty values.
  EXPECT_EQ(info[4], (Labels{{"lv_uuid", "L5"},
                             {"lv_name", ""},
                             {"lv_full_name", ""},
                             {"vg_uuid", "V1"},
                             {"vg_name", "vg.a+b_c-d"},
                             {"lv_layout", ""},
                             {"lv_role", ""},
                             {"pool_lv", ""},
                             {"origin", ""}}));
  // The VG of the first element must not carry over into an element that has none of its own.
  EXPECT_EQ(info[5]["vg_uuid"], "");
  EXPECT_EQ(info[5]["vg_name"], "");
}

TEST(Info, PvOfAVgAndOrphanPv) {
  const std::string json = R"({"report": [
    {"vg": [{"vg_uuid": "V1", "vg_name": "data"}],
     "pv": [{"pv_uuid": "P1", "pv_name": "/dev/loop0"}, {"pv_uuid": "P2", "pv_name": "[unknown]"}]},
    {"pv": [{"pv_uuid": "P3", "pv_name": "/dev/é"}]}]})";
  auto info = InfoLabels("pv", json);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], (Labels{{"pv_uuid", "P1"},
                             {"pv_name", "/dev/loop0"},
                             {"vg_uuid", "V1"},
                             {"vg_name", "data"}}));
  // A PV printed as "[unknown]" keeps that text as its name and still belongs to the VG of its
  // element.
  EXPECT_EQ(info[1]["pv_name"], "[unknown]");
  EXPECT_EQ(info[1]["vg_name"], "data");
  // An orphan PV keeps both VG labels with empty values, so the label set is the same for every
  // PV. The name was written as raw UTF-8 in the report and must come through unchanged.
  EXPECT_EQ(info[2], (Labels{{"pv_uuid", "P3"},
                             {"pv_name", "/dev/\u00e9"},
                             {"vg_uuid", ""},
                             {"vg_name", ""}}));
}

TEST(Info, VgNames) {
  auto info = InfoLabels("vg", R"({"report": [{"vg": [
      {"vg_uuid": "V1", "vg_name": "a.b+c_d-e"}, {"vg_uuid": "V2"}]}]})");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], (Labels{{"vg_uuid", "V1"}, {"vg_name", "a.b+c_d-e"}}));
  // A VG record without a name gives an empty label; the name of the record before it is not
  // reused.
  EXPECT_EQ(info[1], (Labels{{"vg_uuid", "V2"}, {"vg_name", ""}}));
}

TEST(Info, HelpSaysWhatToJoinOn) {
  // Returns the help text of the first info sample. If there is none, the empty string makes the
  // comparison fail. It is spelled as std::string because both returns of the lambda must deduce
  // the same type.
  auto help = [](std::string_view kind, const std::string& json) {
    auto got = CollectFamily(kind, json);
    for (const auto& s : got.sink.samples)
      if (IsInfo(s)) return s.help;
    return std::string();
  };
  EXPECT_EQ(help("lv", R"({"report": [{"lv": [{"lv_uuid": "L"}]}]})"),
            "Names of the logical volume; value 1. Join on lv_uuid.");
  // Only the ending is fixed for PVs, so the wording before it may change without touching this
  // test.
  EXPECT_THAT(help("pv", R"({"report": [{"pv": [{"pv_uuid": "P"}]}]})"),
              ::testing::EndsWith("value 1. Join on pv_uuid."));
  EXPECT_EQ(help("vg", R"({"report": [{"vg": [{"vg_uuid": "V"}]}]})"),
            "Names of the volume group; value 1. Join on vg_uuid.");
}

// ---------------------------------------------------------------------------
// Failed acquisitions.

TEST(FailedAcquisition, EachFamilyLogsOnceReportsIntoTheSinkAndEmitsNothing) {
  const Failure failure("lvm fullreport: exit status 5");
  // One failing source is shared by all three exporters, so its call counter adds up over the
  // families.
  auto source = testing::FailingSource(failure);
  const auto pv = NewPvExporter(source.source);
  const auto vg = NewVgExporter(source.source);
  const auto lv = NewLvExporter(source.source);
  // The exporters are of different types, so each call is wrapped to fit one loop. PV and VG go
  // through Collect and LV through LvCollect, both of which return whether the report was
  // acquired.
  const std::vector<std::pair<std::string, std::function<bool(RecordingSink&)>>>
      families = {
          {"pv", [&](RecordingSink& s) { return pv.Collect(s); }},
          {"vg", [&](RecordingSink& s) { return vg.Collect(s); }},
          {"lv", [&](RecordingSink& s) { return lv.LvCollect(s); }},
      };
  for (const auto& [name, collect] : families) {
    SCOPED_TRACE(name);
    RecordingSink sink;
    // Created anew for each family, so the single expected line must come from that family and
    // earlier lines are not counted again.
    log::plain::ScopedCapture capture;
    EXPECT_FALSE(collect(sink));
    EXPECT_THAT(sink.samples, IsEmpty());
    // The same text, prefix and failure message joined, must reach both the sink and the plain
    // log, so the failure shows in the scrape result as well as on the console.
    EXPECT_THAT(sink.errors,
                ElementsAre("Error get JSON: lvm fullreport: exit status 5"));
    EXPECT_THAT(capture.Lines(),
                ElementsAre("Error get JSON: lvm fullreport: exit status 5"));
  }
  // One call per family: a failure is neither retried nor remembered for the next exporter.
  EXPECT_EQ(*source.calls, 3);
}

}  // namespace
}  // namespace quorvane::collector
