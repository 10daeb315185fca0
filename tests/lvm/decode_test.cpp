#include "lvm/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lvm/padded_bytes.h"
#include "lvm/report.h"
#include "lvm/utf8.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

using testing::Fixture;

LvmReportInfo MustDecode(std::string_view json) {
  auto r = DecodeReport(json);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : LvmReportInfo{};
}

std::vector<std::string> PvUuids(const LvmInfo& e) {
  std::vector<std::string> out;
  for (const auto& pv : e.PV) out.push_back(pv.Pv_uuid);
  return out;
}

// A report as lvm 2.03 writes it: three elements (two VGs, one orphan PV),
// every record with many keys nobody reads.
TEST(DecodeReport, RealReport) {
  LvmReportInfo info = MustDecode(Fixture("fullreport.json"));
  ASSERT_EQ(info.Report.size(), 3u);

  const LvmInfo& first = info.Report[0];
  ASSERT_EQ(first.PV.size(), 1u);
  EXPECT_EQ(first.PV[0], (PvInfo{"Nf584Y-MvCs-xTKe-jFu0-B7zj-cRtN-ozoUHe",
                                 "64.00m",
                                 "1.00m",
                                 "",
                                 "0 ",
                                 "0 ",
                                 "",
                                 "",
                                 "2",
                                 "48.00m",
                                 "used",
                                 "7",
                                 "2",
                                 "1",
                                 "508.00k",
                                 "1020.00k",
                                 "1",
                                 "",
                                 "3",
                                 "15",
                                 "60.00m",
                                 "12.00m"}));
  ASSERT_EQ(first.VG.size(), 1u);
  EXPECT_EQ(first.VG[0], (VgInfo{"izJMK5-UqyN-ughx-NKFL-jwXk-Fqsh-MByxSZ",
                                 "1",
                                 "0",
                                 "0",
                                 "1",
                                 "0",
                                 "",
                                 "",
                                 "extendable",
                                 "15",
                                 "4.00m",
                                 "48.00m",
                                 "12",
                                 "unmanaged",
                                 "1",
                                 "508.00k",
                                 "1020.00k",
                                 "1",
                                 "0",
                                 "",
                                 "3",
                                 "",
                                 "60.00m"}));
  ASSERT_EQ(first.LV.size(), 1u);
  EXPECT_EQ(first.LV[0], (LvInfo{"Xe7d8A-NAgQ-bXf9-f0WD-XQw6-e34B-qksisR",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "unknown",
                                 "",
                                 "unknown",
                                 "",
                                 "",
                                 "",
                                 "unknown",
                                 "",
                                 "-1",
                                 "-1",
                                 "unknown",
                                 "-1",
                                 "unknown",
                                 "",
                                 "",
                                 "-1",
                                 "auto",
                                 "12.00m",
                                 "",
                                 "unknown",
                                 "unknown",
                                 "2026-12-16 20:34:26 +0000",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "-1",
                                 "1",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 "",
                                 ""}));
  EXPECT_EQ(first.SEG, 1u);
  EXPECT_EQ(first.PVSEG,
            (std::vector<PvSegInfo>{
                {"Nf584Y-MvCs-xTKe-jFu0-B7zj-cRtN-ozoUHe",
                 "Xe7d8A-NAgQ-bXf9-f0WD-XQw6-e34B-qksisR", "0", "3"},
                {"Nf584Y-MvCs-xTKe-jFu0-B7zj-cRtN-ozoUHe", "", "3", "12"}}));

  const LvmInfo& second = info.Report[1];
  EXPECT_EQ(PvUuids(second), (std::vector<std::string>{
                                 "Pn5CU1-Bi8s-lilR-pHkw-T4AD-E0YX-jQc0uh",
                                 "d5ip7c-Coy9-jYsB-O95e-7V7l-EBZ0-tVyREj"}));
  EXPECT_EQ(second.LV.size(), 2u);
  EXPECT_EQ(second.VG.size(), 1u);
  EXPECT_EQ(second.SEG, 2u);
  EXPECT_EQ(second.PVSEG.size(), 3u);

  // The orphan PV: an element without "vg", "lv" and "seg".
  const LvmInfo& orphan = info.Report[2];
  EXPECT_EQ(
      PvUuids(orphan),
      (std::vector<std::string>{"C1hexY-WFbW-IYGY-tAsz-hffu-JWhz-oyPR2b"}));
  EXPECT_TRUE(orphan.VG.empty());
  EXPECT_TRUE(orphan.LV.empty());
  EXPECT_EQ(orphan.SEG, 0u);
  EXPECT_EQ(orphan.PVSEG.size(), 1u);
}

TEST(DecodeReport, Shapes) {
  struct Case {
    std::string name;
    std::string json;
    LvmReportInfo want;
  };
  PvInfo only_uuid;
  only_uuid.Pv_uuid = "u1";
  PvInfo two_fields;
  two_fields.Pv_uuid = "u2";
  two_fields.Pv_size = "1.00g";
  LvInfo lv;
  lv.Lv_uuid = "l1";
  lv.Lv_time = "2023-05-04 10:20:30 +0800";
  VgInfo vg;
  vg.Vg_uuid = "v1";
  PvSegInfo seg{"u1", "", "0", "15"};
  PvInfo escaped;
  escaped.Pv_uuid = "a\"b\\c/\u00e9\U0001F600\n";
  PvInfo bytes_kept;
  bytes_kept.Pv_uuid = "  Ab \u00e9 ";

  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"empty report", R"({"report": []})", {}},
      {"null at the top", "null", {}},
      {"null report", R"({"report": null})", {}},
      {"element with nothing", R"({"report": [{}]})", {{LvmInfo{}}}},
      {"missing keys leave fields empty",
       R"({"report": [{"pv": [{"pv_uuid": "u1"}, {"pv_size": "1.00g", "pv_uuid": "u2"}]}]})",
       {{LvmInfo{{only_uuid, two_fields}, {}, {}, 0, {}}}}},
      {"unknown keys everywhere",
       R"({"before": {"report": [{"pv": [{"pv_uuid": "no"}]}]},
           "report": [{"extra": [1, {"a": null}], "pv": [{"pv_name": "/dev/x",
             "pv_uuid": "u1", "tags": ["a", "b"], "n": -1.5e3, "ok": true}]}],
           "after": [true, false, null, 0, "s", {"k": []}]})",
       {{LvmInfo{{only_uuid}, {}, {}, 0, {}}}}},
      {"every list",
       R"({"report": [{"vg": [{"vg_uuid": "v1"}], "lv": [{"lv_uuid": "l1",
           "lv_time": "2023-05-04 10:20:30 +0800"}], "pvseg": [{"pv_uuid": "u1",
           "lv_uuid": "", "pvseg_start": "0", "pvseg_size": "15"}]}]})",
       {{LvmInfo{{}, {lv}, {vg}, 0, {seg}}}}},
      {"seg records hold anything",
       R"({"report": [{"seg": [{}, {"segtype": "linear", "devices": ["/dev/a:0"],
           "n": 1, "nested": {"deep": [[{}]]}, "b": false, "z": null}, null]}]})",
       {{LvmInfo{{}, {}, {}, 3, {}}}}},
      {"two elements",
       R"({"report": [{"pv": [{"pv_uuid": "u1"}]}, {"pv": [{"pv_uuid": "u2",
           "pv_size": "1.00g"}]}]})",
       {{LvmInfo{{only_uuid}, {}, {}, 0, {}},
         LvmInfo{{two_fields}, {}, {}, 0, {}}}}},
      {"escapes decoded",
       R"({"report": [{"pv": [{"pv_uuid": "a\"b\\c\/\u00e9\ud83d\ude00\n"}]}]})",
       {{LvmInfo{{escaped}, {}, {}, 0, {}}}}},
      {"escaped key matches",
       R"({"rep\u006frt": [{"pv": [{"pv\u005fuuid": "u1"}]}]})",
       {{LvmInfo{{only_uuid}, {}, {}, 0, {}}}}},
      {"values kept byte for byte",
       "{\"report\": [{\"pv\": [{\"pv_uuid\": \"  Ab \u00e9 \"}]}]}",
       {{LvmInfo{{bytes_kept}, {}, {}, 0, {}}}}},
      {"keys match exactly",
       R"({"Report": [{}], "report": [{"PV": [{}], "pv": [{"PV_UUID": "x"}]}]})",
       {{LvmInfo{{PvInfo{}}, {}, {}, 0, {}}}}},
      {"nulls are no value",
       R"({"report": [{"pv": [null, {"pv_uuid": null}], "lv": null, "seg": null}]})",
       {{LvmInfo{{PvInfo{}, PvInfo{}}, {}, {}, 0, {}}}}},
      {"the later of two keys wins",
       R"({"report": [{"pv": [{"pv_uuid": "no"}]}], "report": [{"pv": [{"pv_uuid": "x",
           "pv_uuid": "u1"}]}]})",
       {{LvmInfo{{only_uuid}, {}, {}, 0, {}}}}},
      {"white space around", " \n\t{\"report\": []}\r\n ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustDecode(c.json), c.want);
  }
}

TEST(DecodeReport, Refuses) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  const std::string prefix = "decoding lvm report: ";
  const std::string structure =
      "The JSON document has an improper structure: missing or superfluous "
      "commas, "
      "braces, missing keys, etc.";
  const std::vector<Case> cases = {
      {"number for a string",
       R"({"report": [{"pv": [{"pv_uuid": "a"}, {"pv_uuid": 12}]}]})",
       prefix + "report[0].pv[1].pv_uuid: expected a string, got a number"},
      {"list for a string", R"({"report": [{"lv": [{"lv_size": ["1"]}]}]})",
       prefix + "report[0].lv[0].lv_size: expected a string, got a list"},
      {"object for a string", R"({"report": [{}, {"vg": [{"vg_uuid": {}}]}]})",
       prefix + "report[1].vg[0].vg_uuid: expected a string, got an object"},
      {"boolean for a string",
       R"({"report": [{"pvseg": [{"pvseg_size": true}]}]})",
       prefix +
           "report[0].pvseg[0].pvseg_size: expected a string, got a boolean"},
      {"report not a list", R"({"report": {"pv": []}})",
       prefix + "report: expected a list, got an object"},
      {"element not an object", R"({"report": ["pv"]})",
       prefix + "report[0]: expected an object, got a string"},
      {"pv not a list", R"({"report": [{"pv": {"pv_uuid": "a"}}]})",
       prefix + "report[0].pv: expected a list, got an object"},
      {"record not an object", R"({"report": [{"lv": [1]}]})",
       prefix + "report[0].lv[0]: expected an object, got a number"},
      {"seg not a list", R"({"report": [{"seg": 3}]})",
       prefix + "report[0].seg: expected a list, got a number"},
      {"seg record not an object", R"({"report": [{"seg": [{}, []]}]})",
       prefix + "report[0].seg[1]: expected an object, got a list"},
      {"a list at the top", "[]", prefix + "expected an object, got a list"},
      {"a string at the top", "\"report\"",
       prefix + "expected an object, got a string"},
      {"empty output", "", prefix + "unexpected end of JSON input"},
      {"only white space", " \n ", prefix + "unexpected end of JSON input"},
      {"truncated", R"({"report": [{"pv": [{"pv_uuid": "a"})",
       prefix + "report[0].pv: " + structure},
      {"truncated early", R"({"report": [{"pv": [)",
       prefix + "unexpected end of JSON input"},
      {"truncated in a string", R"({"report": [{"pv": [{"pv_uuid": "a)",
       prefix + "A string is opened, but never closed."},
      {"not JSON", "this is not json", prefix + "invalid literal \"this\""},
      {"long garbage", std::string(100, 'n'),
       prefix + "invalid literal \"" + std::string(32, 'n') + "...\""},
      {"a number at the top", "12",
       prefix + "expected an object, got a number"},
      {"a bad number at the top", "1x", prefix + "invalid number \"1x\""},
      {"text after the report", R"({"report": []} {"report": []})",
       prefix + "unexpected content after the top-level value"},
      {"missing comma in skipped value", R"({"x": [1 2], "report": []})",
       prefix + "x: " + structure},
      {"bad literal in skipped value", R"({"report": [], "x": tru})",
       prefix + "x: invalid literal \"tru\""},
      {"bad number in skipped value", R"({"report": [{"y": 01}]})",
       prefix + "report[0].y: invalid number \"01\""},
      {"bad null", R"({"report": [{"pv": nul}]})",
       prefix + "report[0].pv: invalid literal \"nul\""},
      {"bad escape", R"({"report": [{"pv": [{"pv_uuid": "\x"}]}]})",
       prefix + "report[0].pv[0].pv_uuid: Problem while parsing a string"},
      {"invalid byte outside strings", "{\"report\": [] \xff}",
       prefix + structure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReport(c.json);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(DecodeReport, DeepNestingFailsCleanly) {
  for (int depth : {100, 600, 5000}) {
    SCOPED_TRACE(depth);
    std::string json = "{\"x\": " + std::string(depth, '[') +
                       std::string(depth, ']') +
                       ", \"report\": [{\"pv\": [{\"pv_uuid\": \"u\"}]}]}";
    auto r = DecodeReport(json);
    if (depth < 500) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Report.at(0).PV.at(0).Pv_uuid, "u");
    } else {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().Text(),
                "decoding lvm report: x: The JSON document was too deep (too "
                "many nested "
                "objects and arrays)");
    }
  }
}

// lvm copies names and tags from disk as they are; one bad byte must not cost
// the whole report.
TEST(DecodeReport, RepairsInvalidUtf8) {
  auto r = DecodeReport(Fixture("invalid_utf8.json"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Report.size(), 1u);
  ASSERT_EQ(r->Report[0].PV.size(), 2u);
  EXPECT_EQ(r->Report[0].PV[0].Pv_uuid, "abc\uFFFDdef\uFFFD");
  EXPECT_EQ(r->Report[0].PV[0].Pv_size, "1.00g");
  EXPECT_EQ(r->Report[0].PV[1].Pv_uuid, "x\uFFFDy\u00e9");
  EXPECT_TRUE(IsValidUtf8(r->Report[0].PV[0].Pv_uuid));
}

TEST(DecodeReport, DecodesInPlaceFromPaddedBytes) {
  PaddedBytes bytes;
  const std::string json = R"({"report": [{"pv": [{"pv_uuid": "u1"}]}]})";
  // Filled the way a pipe fills it: several pieces.
  for (std::size_t at = 0; at < json.size(); at += 7)
    bytes.Append(json.substr(at, 7));
  auto r = DecodeReport(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Report.at(0).PV.at(0).Pv_uuid, "u1");
}

TEST(RepairUtf8, ReplacesMaximalInvalidSubsequences) {
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"valid stays", "a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600"},
      {"lone continuation", "a\x80z", "a\uFFFDz"},
      {"two continuations", "\x80\xbf", "\uFFFD\uFFFD"},
      {"truncated at the end", "a\xe2\x82", "a\uFFFD"},
      {"truncated before ascii", "\xe2\x82z", "\uFFFDz"},
      {"truncated four-byte", "\xf0\x9f\x98z", "\uFFFDz"},
      {"overlong two-byte", "\xc0\xaf", "\uFFFD\uFFFD"},
      {"overlong three-byte", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead", "\xff\xfe", "\uFFFD\uFFFD"},
      {"start byte breaks a sequence", "\xe2\xc3\xa9", "\uFFFD\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
    PaddedBytes out = RepairUtf8(c.in);
    EXPECT_EQ(out.view(), c.want);
    EXPECT_TRUE(IsValidUtf8(out.view()));
  }
}

TEST(PaddedBytes, KeepsPaddingWhileGrowing) {
  PaddedBytes bytes;
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_NE(bytes.data(), nullptr);
  EXPECT_GE(bytes.padded_size(), PaddedBytes::kPadding);
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    std::string piece(static_cast<std::size_t>(i % 97),
                      static_cast<char>('a' + i % 26));
    bytes.Append(piece);
    want += piece;
    ASSERT_GE(bytes.padded_size(), bytes.size() + PaddedBytes::kPadding);
  }
  EXPECT_EQ(bytes.view(), want);
  char* to = bytes.Reserve(10);
  std::memcpy(to, "0123456789", 10);
  bytes.Commit(4);
  EXPECT_EQ(bytes.view(), want + "0123");
  EXPECT_THROW(bytes.Commit(bytes.padded_size()), std::logic_error);
}

TEST(PaddedBytes, ReservedRoomIsFilledInPlaceAndGrowthKeepsTheBytes) {
  PaddedBytes bytes;
  char* first = bytes.Reserve(100000);
  EXPECT_EQ(bytes.capacity(), 100000u);
  // Defined padding before anything is committed.
  EXPECT_EQ(std::string_view(bytes.data(), PaddedBytes::kPadding),
            std::string(PaddedBytes::kPadding, '\0'));

  std::string want;
  for (int i = 0; want.size() + 1000 <= 100000; ++i) {
    std::string piece(1000, static_cast<char>('a' + i % 26));
    EXPECT_EQ(bytes.Reserve(piece.size()), first + want.size());
    bytes.Append(piece);
    want += piece;
  }
  EXPECT_EQ(bytes.data(), first);
  EXPECT_EQ(bytes.capacity(), 100000u);

  // Past the reservation: grows at least twofold, bytes and padding intact.
  bytes.Append("tail");
  want += "tail";
  EXPECT_GE(bytes.capacity(), 200000u);
  EXPECT_EQ(bytes.view(), want);
  EXPECT_EQ(std::string_view(bytes.data() + bytes.size(), PaddedBytes::kPadding),
            std::string(PaddedBytes::kPadding, '\0'));

  PaddedBytes moved = std::move(bytes);
  EXPECT_EQ(moved.view(), want);
}

TEST(Flatten, KeepsReportOrderAndEveryRecord) {
  auto r = DecodeReport(Fixture("two_elements.json"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::vector<LvmInfo>& report = r->Report;

  auto pv_uuids = [](const std::vector<PvInfo>& pvs) {
    std::vector<std::string> out;
    for (const auto& pv : pvs) out.push_back(pv.Pv_uuid);
    return out;
  };
  // The duplicate UUID is kept: flattening never merges.
  EXPECT_EQ(pv_uuids(GetPvInfo(report)),
            (std::vector<std::string>{"pv-b", "pv-a", "pv-c", "pv-a"}));
  std::vector<std::string> vgs;
  for (const auto& vg : GetVgInfo(report)) vgs.push_back(vg.Vg_uuid);
  EXPECT_EQ(vgs, (std::vector<std::string>{"vg-1", "vg-2"}));
  std::vector<std::string> lvs;
  for (const auto& lv : GetLvInfo(report)) lvs.push_back(lv.Lv_uuid);
  EXPECT_EQ(lvs, (std::vector<std::string>{"lv-2", "lv-1", "lv-3"}));
  std::vector<std::string> segs;
  for (const auto& s : GetPvSegInfo(report))
    segs.push_back(s.Pv_uuid + "/" + s.Pvseg_start);
  EXPECT_EQ(segs, (std::vector<std::string>{"pv-b/0", "pv-b/10", "pv-c/0"}));

  EXPECT_TRUE(GetPvInfo(std::vector<LvmInfo>{}).empty());
  // Records are copied whole; the moving overloads give the same records.
  std::vector<LvmInfo> copy = report;
  EXPECT_EQ(GetPvInfo(std::move(copy)), GetPvInfo(report));
  copy = report;
  EXPECT_EQ(GetLvInfo(std::move(copy)), GetLvInfo(report));
  copy = report;
  EXPECT_EQ(GetVgInfo(std::move(copy)), GetVgInfo(report));
  copy = report;
  EXPECT_EQ(GetPvSegInfo(std::move(copy)), GetPvSegInfo(report));
  EXPECT_EQ(GetPvInfo(report).at(0).Pv_size, "100.00g");
}

}  // namespace
}  // namespace quorvane::lvm
