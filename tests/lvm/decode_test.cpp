/*
 * Pins down how an LVM JSON report turns into records, which texts are refused, and the exact
 * wording of each refusal. Most tests go through DecodeReport or a ReportDecoder and compare whole
 * results, either with values written out by hand or with a second reading of the same text: by
 * simdjson's DOM, by a decoder that keeps all lists, by one with its walk switched off, or by a
 * fresh one. The buffer that holds the text and the UTF-8 repair are tested on their own as well,
 * since records point into that buffer and bad bytes are repaired before the text is read again.
 * The last test checks that the per-element lists are joined in report order.
 */
#include "lvm/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lvm/padded_bytes.h"
#include "lvm/report.h"
#include "lvm/utf8.h"
#include "test_util.h"

namespace quorvane::lvm {
namespace {

using testing::Fixture;

// Decodes a report that the test expects to be good. A failure is recorded with its error text but
// does not stop the caller, which goes on with an empty result, so callers that index into Report
// assert its size first.
LvmReportInfo MustDecode(std::string_view json) {
  auto r = DecodeReport(json);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : LvmReportInfo{};
}

// Copies the UUIDs into strings of their own, so the list can be compared with literals and does
// not depend on the report's text staying alive. Order and duplicates are kept.
std::vector<std::string> PvUuids(const LvmInfo& e) {
  std::vector<std::string> out;
  for (const auto& pv : e.PV) out.emplace_back(pv.Pv_uuid);
  return out;
}

// Compares one record list of one element with the same list read by simdjson. The keys come from
// ReportFields, which pairs each key with a pointer to the member it fills, so the check follows
// that table and needs no list of its own.
template <class Record>
void ExpectRecordsAsWritten(simdjson::dom::element element,
                            std::string_view list,
                            const std::vector<Record>& records,
                            std::size_t index) {
  simdjson::dom::array written;
  // A list the element does not have, or has as something other than an array, must have decoded
  // to no records.
  if (element[list].get(written) != simdjson::SUCCESS) {
    EXPECT_TRUE(records.empty()) << "element " << index << " " << list;
    return;
  }
  // The sizes must agree before records[i] is used below. ASSERT leaves just this helper, so the
  // caller still goes on to its other lists.
  ASSERT_EQ(records.size(), written.size())
      << "element " << index << " " << list;
  std::size_t i = 0;
  for (simdjson::dom::element record : written) {
    for (const auto& [key, field] : ReportFields<Record>()) {
      std::string_view value;
      // A missing key and a value that is not a string both count as empty, which matches the
      // decoder's treatment of null as no value.
      if (record[key].get(value) != simdjson::SUCCESS) value = "";
      EXPECT_EQ(records[i].*field, value)
          << "element " << index << " " << list << "[" << i << "] " << key;
    }
    ++i;
  }
}

// The decoded records hold, for every key their family lists, exactly the text
// the report has there (empty where it has none).
void ExpectFieldsAsWritten(const LvmReportInfo& info, const std::string& json) {
  // The parser owns the memory behind doc and all elements taken from it, so it has to outlive the
  // loop below.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS);
  simdjson::dom::array report;
  ASSERT_EQ(doc["report"].get(report), simdjson::SUCCESS);
  // Guards the indexing of info.Report in the loop, which walks both readings in step.
  ASSERT_EQ(info.Report.size(), report.size());
  std::size_t index = 0;
  for (simdjson::dom::element element : report) {
    const LvmInfo& decoded = info.Report[index];
    // The "seg" list has no line here because its records are not kept; the decoder only counts
    // them, and SEG is checked by the tests themselves.
    ExpectRecordsAsWritten(element, "pv", decoded.PV, index);
    ExpectRecordsAsWritten(element, "vg", decoded.VG, index);
    ExpectRecordsAsWritten(element, "lv", decoded.LV, index);
    ExpectRecordsAsWritten(element, "pvseg", decoded.PVSEG, index);
    ++index;
  }
}

// A report as lvm 2.03 writes it: three elements (two VGs, one orphan PV),
// every record with many keys nobody reads.
TEST(DecodeReport, RealReport) {
  LvmReportInfo info = MustDecode(Fixture("fullreport.json"));
  // The elements are taken by index from here on, so a wrong count has to end the test.
  ASSERT_EQ(info.Report.size(), 3u);

  const LvmInfo& first = info.Report[0];
  ASSERT_EQ(first.PV.size(), 1u);
  ASSERT_EQ(first.VG.size(), 1u);
  ASSERT_EQ(first.LV.size(), 1u);
  // Every listed key of every record, against the fixture read on its own;
  // a row added to a family's list is checked here without a new line.
  ExpectFieldsAsWritten(info, Fixture("fullreport.json"));
  // A few values spelled out, so that the comparison above cannot pass by
  // reading nothing.
  EXPECT_EQ(first.PV[0].Pv_name, "/dev/loop2");
  EXPECT_EQ(first.PV[0].Dev_size, "64.00m");
  EXPECT_EQ(first.PV[0].Pv_size, "60.00m");
  EXPECT_EQ(first.PV[0].Pv_mda_free, "508.00k");
  EXPECT_EQ(first.VG[0].Vg_name, "fixvg2");
  EXPECT_EQ(first.VG[0].Vg_extendable, "extendable");
  EXPECT_EQ(first.VG[0].Vg_size, "60.00m");
  EXPECT_EQ(first.LV[0].Lv_uuid, "Xe7d8A-NAgQ-bXf9-f0WD-XQw6-e34B-qksisR");
  EXPECT_EQ(first.LV[0].Lv_full_name, "fixvg2/logs");
  EXPECT_EQ(first.LV[0].Lv_read_ahead, "auto");
  EXPECT_EQ(first.LV[0].Lv_time, "2026-12-16 20:34:26 +0000");
  // SEG is the number of records in the element's "seg" list, not a list of them.
  EXPECT_EQ(first.SEG, 1u);
  // The initializers follow the struct's member order: PV UUID, LV UUID, size, start. The first
  // segment takes 3 from 0 and the second 12 from 3; the empty LV UUID in the second is what the
  // report has there, not a missing record.
  EXPECT_EQ(first.PVSEG,
            (std::vector<PvSegInfo>{
                {"Nf584Y-MvCs-xTKe-jFu0-B7zj-cRtN-ozoUHe",
                 "Xe7d8A-NAgQ-bXf9-f0WD-XQw6-e34B-qksisR", "3", "0"},
                {"Nf584Y-MvCs-xTKe-jFu0-B7zj-cRtN-ozoUHe", "", "12", "3"}}));

  const LvmInfo& second = info.Report[1];
  // Both PVs belong to one element, and their order is the report's, not sorted.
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
  // A missing "seg" list counts as zero segments, the same as an empty one.
  EXPECT_EQ(orphan.SEG, 0u);
  EXPECT_EQ(orphan.PVSEG.size(), 1u);
}

// Accepted reports, each compared as a whole with the expected LvmReportInfo, so a value that
// lands in a wrong field or list fails even when the right one is filled too.
TEST(DecodeReport, Shapes) {
  struct Case {
    std::string name;
    std::string json;
    LvmReportInfo want;
  };
  // The expected records are built field by field here, which leaves all other fields empty, and
  // are then shared between rows.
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
  // Size comes before start in the struct, the reverse of the order in the "every list" report, so
  // this row also shows that fields are matched by key and not by position.
  PvSegInfo seg{"u1", "", "15", "0"};
  PvInfo escaped;
  escaped.Pv_uuid = "a\"b\\c/\u00e9\U0001F600\n";
  PvInfo bytes_kept;
  bytes_kept.Pv_uuid = "  Ab \u00e9 ";

  // The LvmInfo initializers run PV, LV, VG, SEG, PVSEG, with LV ahead of VG. Null stands for
  // nothing in a list's or field's place, but a null inside a list is still a record: [null,
  // {"pv_uuid": null}] gives two empty PVs, and a "seg" list of {}, one full record and null
  // counts 3. When a key is given twice the later value replaces the earlier one, even for
  // "report" itself.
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
           "report": [{"extra": [1, {"a": null}], "pv": [{"pv_tags": "/dev/x",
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

// Each refusal is compared as a full string. The text is the prefix, then the path to the value
// with indexes counted from 0, then the reason: a number in the second PV of the first element
// reads "report[0].pv[1].pv_uuid: expected a string, got a number". Faults at the top or found
// before any path is known have no path.
TEST(DecodeReport, Refuses) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;
  };
  const std::string prefix = "decoding lvm report: ";
  // This wording, like "Problem while parsing a string" below, is simdjson's own error message, so
  // a library update that rewords it will show up here.
  const std::string structure =
      "The JSON document has an improper structure: missing or superfluous "
      "commas, "
      "braces, missing keys, etc.";
  // The path stops at the innermost thing that can be blamed: a text cut after a finished record
  // is a fault of the list, "report[0].pv", not of the record. A bad literal or number is quoted,
  // and a long one is cut to its first 32 characters plus "...", so that garbage input cannot
  // flood the message.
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
    // Asserted before error() is read, since a decoded report has no error text to compare.
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// The nesting sits under a key the decoder does not read, so this also shows that skipped values
// are subject to the depth limit.
TEST(DecodeReport, DeepNestingFailsCleanly) {
  for (int depth : {100, 600, 5000}) {
    SCOPED_TRACE(depth);
    // Puts depth opening brackets and as many closing ones under "x". The JSON is well formed at
    // each depth, so a refusal can only come from the nesting.
    std::string json = "{\"x\": " + std::string(depth, '[') +
                       std::string(depth, ']') +
                       ", \"report\": [{\"pv\": [{\"pv_uuid\": \"u\"}]}]}";
    auto r = DecodeReport(json);
    // 500 only separates the depths tried here, 100 on one side and 600 and 5000 on the other; it
    // is not the limit itself.
    if (depth < 500) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Report.at(0).PV.at(0).Pv_uuid, "u");
    } else {
      ASSERT_TRUE(r.has_error());
      // The path still names the skipped key "x", so a reader can find the value that was too
      // deep.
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
  // The replacement is confined to the bad bytes: the well-formed é later in the same value must
  // survive.
  EXPECT_EQ(r->Report[0].PV[1].Pv_uuid, "x\uFFFDy\u00e9");
  EXPECT_TRUE(IsValidUtf8(r->Report[0].PV[0].Pv_uuid));
}

// Shows that an unescaped value is not copied out of the report but points into the buffer handed
// over, and that the records alone keep that buffer alive.
TEST(DecodeReport, DecodesInPlaceFromPaddedBytes) {
  PaddedBytes bytes;
  const std::string json = R"({"report": [{"pv": [{"pv_uuid": "u1"}]}]})";
  // Filled the way a pipe fills it: several pieces.
  for (std::size_t at = 0; at < json.size(); at += 7)
    bytes.Append(json.substr(at, 7));
  // Taken after the last Append, because growing may move the bytes to another block. The later
  // comparison relies on the move into the decoder keeping the same block.
  const char* const at = bytes.data();
  // Declared outside the block below so that it outlives both the decoder and the result it is
  // copied from.
  std::vector<LvmInfo> records;
  {
    ReportDecoder decoder;
    auto r = decoder.Decode(std::move(bytes));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Reading bytes after the move is intended: a successful Decode takes the buffer and has to
    // leave the caller's one empty.
    EXPECT_TRUE(bytes.empty());
    records = r->Report;
  }
  // The value is the report's own text, kept alive by the records beyond
  // the decoder and the decoded result.
  const std::string_view uuid = records.at(0).PV.at(0).Pv_uuid;
  EXPECT_EQ(uuid, "u1");
  // Equal addresses, not just equal text. The value starts at byte 33 of this report, so its view
  // must begin at at + 33.
  EXPECT_EQ(uuid.data(), at + json.find("u1\""));
}

// A failed decoding leaves the bytes to the caller, who may repair them.
TEST(ReportDecoder, FailureLeavesTheBytes) {
  const std::string_view json = R"({"report": [{"pv": [{"pv_uuid": 1}]}]})";
  PaddedBytes bytes(json);
  ReportDecoder decoder;
  // std::move by itself moves nothing; Decode may take the buffer over only when it succeeds. Here
  // the number in place of a string makes it fail, and the text must still be in bytes afterwards.
  EXPECT_FALSE(decoder.Decode(std::move(bytes)).has_value());
  EXPECT_EQ(bytes.view(), json);
}

// One U+FFFD replaces the longest run that could have begun a valid sequence. E2 82 is a good
// start of a three-byte character, so the pair becomes one mark; E0 80 is no valid start at all,
// so E0 80 AF becomes three. A byte that starts a new sequence is never swallowed by the broken
// one before it: E2 C3 A9 gives one mark and then é.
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
    // Repair has to leave valid text as it is and change anything invalid, so whether in and want
    // are equal also says what IsValidUtf8 must answer.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want);
    PaddedBytes out = RepairUtf8(c.in);
    EXPECT_EQ(out.view(), c.want);
    EXPECT_TRUE(IsValidUtf8(out.view()));
  }
}

// Keeps to the rule the parser depends on: at least kPadding bytes of room lie behind the content
// at all times, even in a new and empty buffer.
TEST(PaddedBytes, KeepsPaddingWhileGrowing) {
  PaddedBytes bytes;
  EXPECT_EQ(bytes.size(), 0u);
  // The pointer has to be usable before anything is appended, as the padding exists even for no
  // bytes.
  EXPECT_NE(bytes.data(), nullptr);
  EXPECT_GE(bytes.padded_size(), PaddedBytes::kPadding);
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    // The lengths run from 0 to 96 and start over, so empty pieces are appended too, and growth is
    // triggered at many different fill levels.
    std::string piece(static_cast<std::size_t>(i % 97),
                      static_cast<char>('a' + i % 26));
    bytes.Append(piece);
    want += piece;
    // Checked after each Append, as a growth step that forgot the padding would otherwise be
    // hidden by the next larger one.
    ASSERT_GE(bytes.padded_size(), bytes.size() + PaddedBytes::kPadding);
  }
  EXPECT_EQ(bytes.view(), want);
  // Reserve hands out the place for the next bytes without counting them; Commit says how many
  // were really written. Ten are copied and four committed, so just "0123" joins the content, as
  // after a short read from a pipe.
  char* to = bytes.Reserve(10);
  std::memcpy(to, "0123456789", 10);
  bytes.Commit(4);
  EXPECT_EQ(bytes.view(), want + "0123");
  // More than the buffer can hold is refused with an exception rather than moving the end past the
  // block.
  EXPECT_THROW(bytes.Commit(bytes.padded_size()), std::logic_error);
}

// A cleared buffer is reused in place for the next report, with zero padding
// after no bytes rather than the old bytes.
TEST(PaddedBytes, ClearKeepsTheRoomAndZeroesThePadding) {
  PaddedBytes bytes;
  bytes.Append(std::string(5000, 'x'));
  const char* data = bytes.data();
  // Kept to show that Clear gives back no memory; the next report then needs no new block unless
  // it is larger.
  const std::size_t capacity = bytes.capacity();
  bytes.Clear();
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(bytes.capacity(), capacity);
  // With no content the padding begins at data() itself, which is where the first x's were.
  EXPECT_EQ(std::string_view(bytes.data(), PaddedBytes::kPadding),
            std::string(PaddedBytes::kPadding, '\0'));
  // Asking for the full old capacity must fit without a new block, hence the same address.
  EXPECT_EQ(bytes.Reserve(capacity), data);
  bytes.Append("ab");
  EXPECT_EQ(bytes.view(), "ab");
  EXPECT_EQ(bytes.data(), data);
}

// Once room is reserved, filling it must not move the bytes; going one step beyond must move them
// without loss.
TEST(PaddedBytes, ReservedRoomIsFilledInPlaceAndGrowthKeepsTheBytes) {
  PaddedBytes bytes;
  char* first = bytes.Reserve(100000);
  // The first reservation is met exactly, not rounded up, which the arithmetic of the loop below
  // relies on.
  EXPECT_EQ(bytes.capacity(), 100000u);
  // Defined padding before anything is committed.
  EXPECT_EQ(std::string_view(bytes.data(), PaddedBytes::kPadding),
            std::string(PaddedBytes::kPadding, '\0'));

  std::string want;
  // Appends 100 pieces of 1000 bytes and stops with the reserved 100000 bytes exactly full, so the
  // very next byte has to cause growth.
  for (int i = 0; want.size() + 1000 <= 100000; ++i) {
    std::string piece(1000, static_cast<char>('a' + i % 26));
    // While there is room, Reserve returns the address right behind the content and does not move
    // the block. Appending afterwards writes at that same place.
    EXPECT_EQ(bytes.Reserve(piece.size()), first + want.size());
    bytes.Append(piece);
    want += piece;
  }
  EXPECT_EQ(bytes.data(), first);
  EXPECT_EQ(bytes.capacity(), 100000u);

  // Past the reservation: grows at least twofold, bytes and padding intact.
  bytes.Append("tail");
  want += "tail";
  // Only four more bytes are needed, but the capacity at least doubles, from 100000 to 200000 or
  // more, so that many small appends do not copy the content each time.
  EXPECT_GE(bytes.capacity(), 200000u);
  EXPECT_EQ(bytes.view(), want);
  // The new block needs its own zeroed padding right behind the new end; copying only the content
  // would leave it undefined.
  EXPECT_EQ(
      std::string_view(bytes.data() + bytes.size(), PaddedBytes::kPadding),
      std::string(PaddedBytes::kPadding, '\0'));

  PaddedBytes moved = std::move(bytes);
  EXPECT_EQ(moved.view(), want);
}

// Decoding a choice of record lists.

constexpr RecordKinds kKeptSets[] = {
    RecordKinds::kAll,
    RecordKinds::kNone,
    RecordKinds::kPv,
    RecordKinds::kVg,
    RecordKinds::kLv,
    RecordKinds::kPvSeg,
    RecordKinds::kPvSeg | RecordKinds::kVg,
};

// Names a choice of lists for failure traces. The parts come in the order of this table, not that
// of the flags: kPvSeg | kVg reads "kept vg|pvseg".
std::string KeptName(RecordKinds kept) {
  std::string name;
  for (auto [kind, text] : {std::pair{RecordKinds::kPv, "pv"},
                            {RecordKinds::kVg, "vg"},
                            {RecordKinds::kLv, "lv"},
                            {RecordKinds::kPvSeg, "pvseg"}}) {
    if (Has(kept, kind)) name += name.empty() ? text : std::string("|") + text;
  }
  return "kept " + (name.empty() ? std::string("none") : name);
}

// Builds the expected result of a partial decode from a full one by dropping the lists not kept.
// It takes the info by value, so the caller's full result can serve for the next choice.
LvmReportInfo KeepOnly(LvmReportInfo info, RecordKinds kept) {
  return {testing::KeepOnly(std::move(info.Report), kept)};
}

// Copies the text into a buffer of its own on each call, because a successful decode takes the
// buffer away and the same JSON is decoded several times.
Result<LvmReportInfo> DecodeKept(std::string_view json, RecordKinds kept) {
  return DecodeReport(PaddedBytes(json), kept);
}

// The same outcome: both decoded alike, or both refused with the same text.
void ExpectSameOutcome(const Result<LvmReportInfo>& got,
                       const Result<LvmReportInfo>& want) {
  // If only one of the two failed, the message shows the error of that one. The streamed
  // expression runs only on failure, so error() is not asked of a good result when both agree.
  ASSERT_EQ(got.has_value(), want.has_value())
      << (got ? "got a report, want: " + want.error().Text()
              : "got: " + got.error().Text());
  if (want) {
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
}

TEST(DecodeKept, FillsOnlyTheKeptListsAndCountsSegmentsAlways) {
  for (const std::string fixture :
       {"lvm/fullreport.json", "lvm/two_elements.json",
        "lvm-collector/lab.json"}) {
    SCOPED_TRACE(fixture);
    const std::string json =
        testing::ReadFile(std::filesystem::path(QUORVANE_SOURCE_DIR) /
                          "tests/fixtures" / fixture);
    // The full decode is the yardstick for the partial ones, so this test shows that they agree
    // with it; whether the full one is right is the matter of the tests above.
    auto full = DecodeReport(json);
    ASSERT_TRUE(full.has_value()) << full.error().Text();
    for (RecordKinds kept : kKeptSets) {
      SCOPED_TRACE(KeptName(kept));
      auto got = DecodeKept(json, kept);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // The segment count is part of the comparison, so it has to be the same whatever is kept.
      EXPECT_EQ(*got, KeepOnly(*full, kept));
    }
  }
  // The fixture has something in every list, so an emptied list shows.
  auto none = DecodeKept(Fixture("fullreport.json"), RecordKinds::kNone);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->Report.size(), 3u);
  // The 1 is the segment count, which stays although no list is kept; the third element in the
  // report stays as well, with its lists empty.
  EXPECT_EQ(none->Report[0], (LvmInfo{{}, {}, {}, 1, {}}));
  EXPECT_EQ(none->Report[1].SEG, 2u);
}

// Whatever is kept, a report fails or succeeds alike and with the same text:
// a list nobody keeps is checked as thoroughly as one that is kept.
TEST(DecodeKept, UnkeptListsAreCheckedAsWhenKept) {
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // with every list kept; empty: decodes
  };
  const std::string prefix = "decoding lvm report: ";
  const std::string structure =
      "The JSON document has an improper structure: missing or superfluous "
      "commas, braces, missing keys, etc.";
  // Malformed text outranks a wrong type: a number for a UUID followed later in the list by a
  // missing comma is reported as a structure fault of the list. The position matters too. The same
  // broken "pv_tags" list is blamed on that key when another key follows it, and on "report[0].pv"
  // when it is the last one.
  const std::vector<Case> cases = {
      {"every kind of value", Fixture("two_elements.json"), ""},
      {"nulls", R"({"report": [{"pv": null, "vg": [null, {"vg_uuid": null}],
           "lv": [{"lv_uuid": "l", "lv_size": null}], "pvseg": null}]})",
       ""},
      {"escapes and unknown keys",
       R"({"report": [{"lv": [{"lv_uuid": "a\n\u00e9", "lv_tags": ["x", {"y": 1}],
           "lv_na\u006de": "n"}], "vg": [{"vg_uuid": "\"v\""}]}]})",
       ""},
      {"wrong type in an lv",
       R"({"report": [{"pv": [{"pv_uuid": "p"}], "lv": [{"lv_uuid": "a"}, {"lv_uuid": 7}]}]})",
       prefix + "report[0].lv[1].lv_uuid: expected a string, got a number"},
      {"wrong type in a pvseg after the vg",
       R"({"report": [{"vg": [{"vg_uuid": "v"}], "pvseg": [{"pvseg_size": [1]}]}]})",
       prefix + "report[0].pvseg[0].pvseg_size: expected a string, got a list"},
      {"record not an object", R"({"report": [{"vg": ["x"]}]})",
       prefix + "report[0].vg[0]: expected an object, got a string"},
      {"list not a list", R"({"report": [{"pvseg": {}}]})",
       prefix + "report[0].pvseg: expected a list, got an object"},
      {"bad null for a list", R"({"report": [{"lv": nul}]})",
       prefix + "report[0].lv: invalid literal \"nul\""},
      {"bad null for a record", R"({"report": [{"vg": [nulx]}]})",
       prefix + "report[0].vg[0]: invalid literal \"nulx\""},
      {"bad null for a field", R"({"report": [{"lv": [{"lv_uuid": nil}]}]})",
       prefix + "report[0].lv[0].lv_uuid: invalid literal \"nil\""},
      {"bad escape in a field", R"({"report": [{"vg": [{"vg_uuid": "\q"}]}]})",
       prefix + "report[0].vg[0].vg_uuid: Problem while parsing a string"},
      {"bad escape in an unknown key's value",
       R"({"report": [{"lv": [{"lv_tags": "a\x"}]}]})",
       prefix + "report[0].lv[0].lv_tags: Problem while parsing a string"},
      {"bad number in an unknown key's value",
       R"({"report": [{"pvseg": [{"pvseg_x": 01}]}]})",
       prefix + "report[0].pvseg[0].pvseg_x: invalid number \"01\""},
      {"the later of two keys has the wrong type",
       R"({"report": [{"lv": [{"lv_uuid": "a", "lv_uuid": 1}]}]})",
       prefix + "report[0].lv[0].lv_uuid: expected a string, got a number"},
      {"missing comma between records",
       R"({"report": [{"lv": [{"lv_uuid": "a"} {"lv_uuid": "b"}]}]})",
       prefix + "report[0].lv: " + structure},
      {"wrong type before a missing comma",
       R"({"report": [{"vg": [{"vg_uuid": 1}, {"vg_uuid": "b"} {}]}]})",
       prefix + "report[0].vg: " + structure},
      {"malformed list in an unknown key",
       R"({"report": [{"pv": [{"pv_tags": ["a":}], "pv_uuid": "u"}]}]})",
       prefix + "report[0].pv[0].pv_tags: " + structure},
      {"malformed list in the last key",
       R"({"report": [{"pv": [{"pv_uuid": "u", "pv_tags": ["a":}]}]}]})",
       prefix + "report[0].pv: " + structure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded first with all lists kept and checked against the table; the other choices are then
    // compared with this result and not with the table.
    auto all = DecodeKept(c.json, RecordKinds::kAll);
    if (c.error.empty() != all.has_value()) {
      ADD_FAILURE() << "with every list kept: "
                    << (all ? "decoded" : all.error().Text());
      // Without a good reference the comparisons below would only repeat the same failure for each
      // choice, so the next row is taken instead.
      continue;
    }
    if (!all) {
      EXPECT_EQ(all.error().Text(), c.error);
    }
    for (RecordKinds kept : kKeptSets) {
      SCOPED_TRACE(KeptName(kept));
      auto got = DecodeKept(c.json, kept);
      if (all) {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        // A partial decode may differ from the full one just by the lists left out, never in the
        // records it does keep.
        EXPECT_EQ(*got, KeepOnly(*all, kept));
      } else if (!got) {
        EXPECT_EQ(got.error().Text(), all.error().Text());
      } else {
        ADD_FAILURE() << "an unkept list went unchecked";
      }
    }
  }
}

// Records of one kind are matched against the keys of the record before; none
// of the ways a record may differ from the one before may cost a field.
TEST(DecodeReport, RecordsOfOneKindWithDifferentKeys) {
  // The rows put records next to each other whose keys differ in order, number, spelling or
  // length, as a guess taken from the record before must be checked in full before it is used.
  struct Case {
    std::string name;
    std::string json;
    std::vector<PvInfo> want;  // the first element's PVs
  };
  // Makes a PV with up to three fields; those left out are empty, which is what a record without
  // the key has to decode to.
  auto pv = [](std::string_view uuid, std::string_view size = "",
               std::string_view free = "") {
    PvInfo p;
    p.Pv_uuid = uuid;
    p.Pv_size = size;
    p.Pv_free = free;
    return p;
  };
  // Wraps the records as the "pv" list of a single element, so the rows show only what differs.
  auto report = [](std::string records) {
    return R"({"report": [{"pv": [)" + records + "]}]}";
  };
  // A key far longer than the known ones. The rows also use it cut to 99 characters plus another
  // last letter, and cut to 50, to catch a comparison that looks at just the beginning.
  const std::string long_key(100, 'k');
  const std::vector<Case> cases = {
      {"orders differ",
       report(R"({"pv_uuid": "u1", "pv_size": "s1", "pv_free": "f1"},
                 {"pv_free": "f2", "pv_uuid": "u2", "pv_size": "s2"},
                 {"pv_size": "s3", "pv_free": "f3", "pv_uuid": "u3"})"),
       {pv("u1", "s1", "f1"), pv("u2", "s2", "f2"), pv("u3", "s3", "f3")}},
      {"extra and missing keys",
       report(R"({"pv_uuid": "u1"}, {"pv_uuid": "u2", "pv_size": "s2",
                 "pv_free": "f2"}, {"pv_uuid": "u3"}, {"pv_size": "s4"}, {})"),
       {pv("u1"), pv("u2", "s2", "f2"), pv("u3"), pv("", "s4"), pv("")}},
      {"escaped spelling first",
       report(R"({"pv\u005fuuid": "u1"}, {"pv_uuid": "u2"},
                 {"pv\u005fuuid": "u3"}, {"\u0070v_uuid": "u4"})"),
       {pv("u1"), pv("u2"), pv("u3"), pv("u4")}},
      {"plain spelling first",
       report(R"({"pv_uuid": "u1", "pv_size": "s1"},
                 {"pv_uuid": "u2", "pv\u005fsize": "s2"})"),
       {pv("u1", "s1"), pv("u2", "s2")}},
      {"a key that is a prefix of another",
       report(R"({"pv_size": "s1"}, {"pv_size_x": "no", "pv_free": "f2"},
                 {"pv_siz": "no"}, {"pv_size\u005f": "no"}, {"pv_size": "s5"})"),
       {pv("", "s1"), pv("", "", "f2"), pv(""), pv(""), pv("", "s5")}},
      {"unknown and known keys trade places",
       report(R"({"pv_tags": "n", "pv_uuid": "u1"},
                 {"pv_uuid": "u2", "pv_tags": "n"},
                 {"pv_tags": "n", "pv_uuid": "u3"})"),
       {pv("u1"), pv("u2"), pv("u3")}},
      {"a key twice: the later wins",
       report(R"({"pv_uuid": "x", "pv_uuid": "u1"},
                 {"pv_uuid": "u2", "pv_uuid": "u2b"}, {"pv_uuid": "u3"})"),
       {pv("u1"), pv("u2b"), pv("u3")}},
      {"null and empty records between",
       report(R"({"pv_uuid": "u1", "pv_size": "s1"}, null, {},
                 {"pv_size": "s4", "pv_uuid": "u4"})"),
       {pv("u1", "s1"), pv(""), pv(""), pv("u4", "s4")}},
      {"long unknown keys",
       report(R"({")" + long_key + R"(": "a", "pv_uuid": "u1"},
                 {"pv_uuid": "u2", ")" +
              long_key + R"(": "b"},
                 {")" +
              long_key.substr(0, 99) + R"(j": 1, "pv_uuid": "u3"},
                 {")" +
              long_key.substr(0, 50) + R"(": 1, "pv_size": "s4"})"),
       {pv("u1"), pv("u2"), pv("u3"), pv("", "s4")}},
      {"empty key",
       report(R"({"": "x", "pv_uuid": "u1"},
                              {"pv_uuid": "u2", "": "y"}, {"": "pv_uuid"})"),
       {pv("u1"), pv("u2"), pv("")}},
      {"keys that unescape to a quote or backslash",
       report(R"({"pv\"uuid": "x", "pv\\": "y", "pv_uuid": "u1"},
                 {"pv\"uuid": "x", "pv\\": "y", "pv_uuid": "u2"},
                 {"pv_uuid": "u3", "pv\"uuid": "x", "pv\\": "y"})"),
       {pv("u1"), pv("u2"), pv("u3")}},
      {"a different kind keeps its own order",
       R"({"report": [{"pv": [{"pv_size": "s1", "pv_uuid": "u1"}],
           "pvseg": [{"pv_uuid": "p", "pvseg_start": "0"}],
           "lv": [{"lv_uuid": "l"}]}]})",
       {pv("u1", "s1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LvmReportInfo info = MustDecode(c.json);
    ASSERT_EQ(info.Report.size(), 1u);
    EXPECT_EQ(info.Report[0].PV, c.want);
  }

  // The same key at the same place in records of another kind, and in later
  // elements, lands in that kind's own field.
  LvmReportInfo info = MustDecode(R"({"report": [
      {"pv": [{"pv_uuid": "u1", "pv_size": "s1"}],
       "pvseg": [{"pv_uuid": "p1", "pvseg_size": "3"}, {"pvseg_size": "4", "pv_uuid": "p2"}]},
      {"pv": [{"pv_size": "s2", "pv_uuid": "u2"}, {"pv_uuid": "u3", "pv_size": "s3"}],
       "pvseg": [{"pv_uuid": "p3", "pvseg_size": "5"}]}]})");
  ASSERT_EQ(info.Report.size(), 2u);
  EXPECT_EQ(info.Report[0].PV, (std::vector<PvInfo>{pv("u1", "s1")}));
  // "pv_uuid" stands first in both kinds of record, so an order remembered for PVs and applied to
  // segments would store the value in the wrong struct's member.
  EXPECT_EQ(info.Report[0].PVSEG,
            (std::vector<PvSegInfo>{{"p1", "", "3", ""}, {"p2", "", "4", ""}}));
  EXPECT_EQ(info.Report[1].PV,
            (std::vector<PvInfo>{pv("u2", "s2"), pv("u3", "s3")}));
  EXPECT_EQ(info.Report[1].PVSEG,
            (std::vector<PvSegInfo>{{"p3", "", "5", ""}}));
}

// A failure names the key as the report spells it unescaped, wherever in the
// record it stands and however the record before had it.
TEST(DecodeReport, FailuresNameTheKeyOfTheirRecord) {
  const struct {
    std::string name, records, error;
  } cases[] = {
      {"same place as before", R"({"pv_uuid": "a"}, {"pv_uuid": 12})",
       "report[0].pv[1].pv_uuid: expected a string, got a number"},
      {"another key at that place",
       R"({"pv_uuid": "a", "pv_size": "1"}, {"pv_size": 1, "pv_uuid": "b"})",
       "report[0].pv[1].pv_size: expected a string, got a number"},
      {"escaped after plain", R"({"pv_uuid": "a"}, {"pv\u005fuuid": [1]})",
       "report[0].pv[1].pv_uuid: expected a string, got a list"},
      {"plain after escaped", R"({"pv\u005fuuid": "a"}, {"pv_uuid": true})",
       "report[0].pv[1].pv_uuid: expected a string, got a boolean"},
      {"a longer key after a prefix",
       R"({"pv_size": "1"}, {"pv_size_x": "\q"})",
       "report[0].pv[1].pv_size_x: Problem while parsing a string"},
      {"a shorter key after a longer", R"({"pv_size_x": "1"}, {"pv_size": {}})",
       "report[0].pv[1].pv_size: expected a string, got an object"},
      {"unknown key, bad number", R"({"pv_tags": "a"}, {"pv_tags": 01})",
       "report[0].pv[1].pv_tags: invalid number \"01\""},
      {"third record", R"({"pv_uuid": "a"}, {"pv_uuid": "b"}, {"pv_uuid": 3})",
       "report[0].pv[2].pv_uuid: expected a string, got a number"},
      {"bad escape in a key",
       R"({"pv_uuid": "a"}, {"pv_uuid": "b", "pv_\q": 1})",
       "report[0].pv[1]: Problem while parsing a string"},
  };
  // The prefix is added here, so the rows give the path and reason alone. A key that is itself
  // broken cannot be named, and the path then ends at its record, "report[0].pv[1]".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReport(R"({"report": [{"pv": [)" + c.records + "]}]}");
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().Text(), "decoding lvm report: " + c.error);
  }
  // Record indexes start again at 0 in each element: the first VG of the second element is
  // report[1].vg[0], although it is the second VG in the report.
  auto r = DecodeReport(
      R"({"report": [{"vg": [{"vg_uuid": "a"}]}, {"vg": [{"vg_uuid": []}]}]})");
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Text(),
            "decoding lvm report: report[1].vg[0].vg_uuid: expected a string, "
            "got a list");
}

// json_value is the raw JSON with its quotes, and want the text it stands for. Rows such as "\""
// and "a\\" check where the string ends: a quote after one backslash belongs to the text, after
// two it closes it. The escaped NUL needs the explicit length of 3, since a plain literal would
// stop at the NUL.
TEST(DecodeReport, StringValues) {
  const struct {
    std::string name, json_value, want;
  } cases[] = {
      {"plain", R"("abc")", "abc"},
      {"empty", R"("")", ""},
      {"only blanks", R"("  ")", "  "},
      {"newline", R"("a\nb")", "a\nb"},
      {"tab and return", R"("\t\r")", "\t\r"},
      {"quote", R"("q\"x")", "q\"x"},
      {"only a quote", R"("\"")", "\""},
      {"backslash", R"("b\\s")", "b\\s"},
      {"ends in a backslash", R"("a\\")", "a\\"},
      {"slash", R"("\/")", "/"},
      {"u escape", R"("\u00e9t\u00E9")", "\u00e9t\u00e9"},
      {"surrogate pair", R"("\ud83d\ude00!")", "\U0001F600!"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"UTF-8 as written", "\"\u00e9\u20ac\U0001F600\"",
       "\u00e9\u20ac\U0001F600"},
      {"blank before the comma", "\"a\" \t\r\n", "a"},
      {"escape and blank before the comma", "\"a\\n\"  ", "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Once at the end of its record and once before a comma.
    for (const std::string& json :
         {R"({"report": [{"pv": [{"pv_size": "s", "pv_uuid": )" + c.json_value +
              "}]}]}",
          R"({"report": [{"pv": [{"pv_uuid": )" + c.json_value +
              R"(, "pv_size": "s"}]}]})"}) {
      SCOPED_TRACE(json);
      LvmReportInfo info = MustDecode(json);
      ASSERT_EQ(info.Report.size(), 1u);
      ASSERT_EQ(info.Report[0].PV.size(), 1u);
      EXPECT_EQ(info.Report[0].PV[0].Pv_uuid, c.want);
      // The neighbouring field is checked as well, because unescaping makes a value shorter or
      // longer than its source and must not spill into the next one.
      EXPECT_EQ(info.Report[0].PV[0].Pv_size, "s");
    }
  }
  // Values with and without escapes in turn: nothing of one is left in the
  // next.
  LvmReportInfo info = MustDecode(R"({"report": [{"pv": [
      {"pv_uuid": "long\tvalue\twith\tescapes"}, {"pv_uuid": "x"},
      {"pv_uuid": "\u00e9"}, {"pv_uuid": ""}]}]})");
  ASSERT_EQ(info.Report.size(), 1u);
  // The long escaped value comes first on purpose: remains of it would show in the short, the
  // two-byte and the empty value that follow.
  EXPECT_EQ(PvUuids(info.Report[0]),
            (std::vector<std::string>{"long\tvalue\twith\tescapes", "x",
                                      "\u00e9", ""}));
}

// A broken escape fails the report wherever it stands, read or not.
TEST(DecodeReport, BrokenEscapesFailEverywhere) {
  // Each place is combined with each broken string. The path is that of the last thing the decoder
  // tells apart: inside skipped values it stays at the key being skipped, inside segments at the
  // segment.
  const struct {
    std::string name, json, path;  // json: $ stands for the broken string
  } places[] = {
      {"kept field", R"({"report": [{"pv": [{"pv_uuid": "$"}]}]})",
       "report[0].pv[0].pv_uuid"},
      {"field of a later record",
       R"({"report": [{"lv": [{"lv_uuid": "a"}, {"lv_uuid": "$"}]}]})",
       "report[0].lv[1].lv_uuid"},
      {"unknown key's value",
       R"({"report": [{"vg": [{"vg_tags": "$", "vg_uuid": "v"}]}]})",
       "report[0].vg[0].vg_tags"},
      {"in a skipped list",
       R"({"report": [{"pv": [{"pv_tags": ["a", "$"]}]}]})",
       "report[0].pv[0].pv_tags"},
      {"value in a seg record", R"({"report": [{"seg": [{"segtype": "$"}]}]})",
       "report[0].seg[0]"},
      {"key of a seg record", R"({"report": [{"seg": [{}, {"$": 1}]}]})",
       "report[0].seg[1]"},
      {"key of a nested skipped object",
       R"({"report": [{"lv": [{"lv_x": {"a": {"$": null}}}]}]})",
       "report[0].lv[0].lv_x"},
      {"unknown key of a record",
       R"({"report": [{"pvseg": [{"pvseg_start": "0", "$": "1"}]}]})",
       "report[0].pvseg[0]"},
      {"unknown key of an element", R"({"report": [{"$": []}]})", "report[0]"},
      {"skipped value at the top", R"({"x": ["$"], "report": []})", "x"},
  };
  // An unknown escape, too few digits, a digit that is not hex, a high surrogate alone and before
  // plain text, a low surrogate alone, and a backslash that ends the string.
  const std::string broken[] = {R"(a\q)",    R"(\u12)",    R"(\u00g0)",
                                R"(\ud800)", R"(\ud800x)", R"(\ude00)",
                                R"(\)"};
  for (const auto& place : places) {
    for (const auto& b : broken) {
      std::string json = place.json;
      // Each text holds one $, so replacing the first one is enough.
      json.replace(json.find('$'), 1, b);
      SCOPED_TRACE(json);
      // With kNone no list is kept, so the same faults now lie in text that is only checked and
      // thrown away, and the message must not change.
      for (RecordKinds kept : {RecordKinds::kAll, RecordKinds::kNone}) {
        SCOPED_TRACE(KeptName(kept));
        auto r = DecodeKept(json, kept);
        ASSERT_TRUE(r.has_error());
        // Here the backslash takes away the closing quote, and what is wrong afterwards depends on
        // the text that follows, so only the prefix is compared.
        if (b == R"(\)") {
          // The closing quote is escaped: the text runs on.
          EXPECT_NE(r.error().Text().find("decoding lvm report: "),
                    std::string::npos);
        } else {
          EXPECT_EQ(r.error().Text(), "decoding lvm report: " + place.path +
                                          ": Problem while parsing a string");
        }
      }
    }
  }
}

// A string is not a key: one followed by a colon inside a list is malformed,
// read or not.
TEST(DecodeReport, RefusesAStringFollowedByAColon) {
  const std::string structure =
      "The JSON document has an improper structure: missing or superfluous "
      "commas, braces, missing keys, etc.";
  // Several rows balance the missing "]" with a "}", so counting brackets alone would not find the
  // fault. The empty key still gets its place in the message, which then reads "report: : " before
  // the reason.
  const struct {
    std::string name, json, path;
  } cases[] = {
      {"skipped list at the top", R"({"x": ["a": 1], "report": []})", "x"},
      {"skipped list, then a brace", R"({"x": ["a":}], "report": []})", "x"},
      {"skipped list, report after",
       R"({"x": ["a":}], "report": [{"pv": [{"pv_uuid": "u"}]}]})", "x"},
      // The empty key makes an empty path.
      {"only keys", R"({"":["":}]})", ""},
      {"element's unknown key",
       R"({"report": [{"pv": [{"pv_uuid": "u"}], "x": ["a":}], "vg": [{"vg_uuid": "v"}]}]})",
       "report[0].x"},
      {"seg record",
       R"({"report": [{"seg": [{"a": ["b":}]}], "pv": [{"pv_uuid": "u"}]}]})",
       "report[0].seg[0]"},
      {"unknown key of a record",
       R"({"report": [{"pv": [{"pv_tags": ["a":}], "pv_uuid": "u"}]}]})",
       "report[0].pv[0].pv_tags"},
      {"unknown key of a record, then more records",
       R"({"report": [{"pv": [{"pv_tags": ["a": [1]], "pv_size": "1"}, {"pv_uuid": "v"}]}]})",
       "report[0].pv[0].pv_tags"},
      {"skipped object", R"({"report": [], "x": {"k": "a": "b"}})", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeReport(c.json);
    // Written as a branch rather than an ASSERT, so that one wrongly accepted row does not hide
    // the results of the rows after it.
    if (!r) {
      EXPECT_EQ(r.error().Text(),
                "decoding lvm report: " + c.path + ": " + structure);
    } else {
      ADD_FAILURE() << "malformed JSON decoded";
    }
  }
}

TEST(DecodeReport, InvalidUtf8) {
  // Repaired where it stands, in a kept value, an unkept list or a key.
  PvInfo repaired;
  repaired.Pv_uuid = "a\uFFFDb";
  for (RecordKinds kept : kKeptSets) {
    SCOPED_TRACE(KeptName(kept));
    // The literal is split after \xff because a \x escape takes as many hex digits as follow, and
    // the "b" would become part of it. The bad byte in the second record's key makes it another
    // key than "pv_uuid", so its "no" is not stored and that PV has a size alone.
    auto r = DecodeKept(
        "{\"report\": [{\"pv\": [{\"pv_uuid\": \"a\xff"
        "b\"}, "
        "{\"pv_uuid\xc3\": \"no\", \"pv_size\": \"1\xe2\x82\"}],"
        " \"lv\": [{\"lv_uuid\": \"\xc0\xaf\"}]}]}",
        kept);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->Report.size(), 1u);
    PvInfo second;
    second.Pv_size = "1\uFFFD";
    const std::vector<PvInfo> pvs = {repaired, second};
    // The report must decode whatever is kept; an unkept list with bad bytes in it is simply left
    // empty.
    EXPECT_EQ(r->Report[0].PV,
              Has(kept, RecordKinds::kPv) ? pvs : std::vector<PvInfo>{});
    LvInfo lv;
    // Two marks for one two-byte value: C0 can never begin a character, so each byte is replaced
    // by itself.
    lv.Lv_uuid = "\uFFFD\uFFFD";
    const std::vector<LvInfo> lvs = {lv};
    EXPECT_EQ(r->Report[0].LV,
              Has(kept, RecordKinds::kLv) ? lvs : std::vector<LvInfo>{});
  }

  // Bad bytes do not hide a JSON fault: the text is that of the repaired
  // report.
  const std::string faulty[] = {
      "{\"report\": [{\"pv\": [{\"pv_uuid\": \"\xff\"} {\"pv_uuid\": "
      "\"b\"}]}]}",
      "{\"report\": [{\"pv\": [{\"pv_uuid\": 1, \"pv_size\": \"\xff\"}]}]}",
      "{\"report\": [{\"pv\": [{\"pv_uuid\": \"\xff\\q\"}]}]}",
      "{\"report\": [{\"pv\": [{\"pv_uuid\": \"\xff",
      "{\"report\": [{\"pv\": [{\"pv_uuid\": \"\xff\"}]}]} x",
      "{\"report\": [{\"seg\": [{\"\xfe\": tru}]}]}",
      "\xff",
  };
  for (const auto& json : faulty) {
    SCOPED_TRACE(json);
    // The expected text comes from repairing the bytes first and decoding then, so the rows need
    // not spell out the messages. The row that is a lone FF tests a report with nothing else in
    // it.
    auto want = DecodeReport(RepairUtf8(json));
    ASSERT_TRUE(want.has_error());
    auto got = DecodeReport(json);
    ASSERT_TRUE(got.has_error());
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
}

// Walked reports decode as the parser reads them, and
// the walk gives up on everything it does not check itself, so that the
// parser's reading decides, failure texts and all.
TEST(ReportDecoder, WalkDecodesAsTheParserReads) {
  // Each row says whether the decoder's own walk should get through the text. When it does not,
  // the row is still decoded or refused, by the parser.
  const struct {
    std::string name, json;
    bool walked;
    // Defaults to all lists, so only the rows that test a choice name one.
    RecordKinds kept = RecordKinds::kAll;
  } cases[] = {
      // Walked.
      {"lab report",
       testing::ReadFile(std::filesystem::path(QUORVANE_SOURCE_DIR) /
                         "tests/fixtures/lvm-collector/lab.json"),
       true},
      {"two elements", Fixture("two_elements.json"), true},
      {"only PVs kept", Fixture("two_elements.json"), true, RecordKinds::kPv},
      {"nothing kept", Fixture("two_elements.json"), true, RecordKinds::kNone},
      {"empty root", "{}", true},
      {"empty report", R"({"report": []})", true},
      {"empty element", R"({"report": [{}]})", true},
      {"empty lists", R"({"report": [{"pv": [], "seg": [], "lv": []}]})", true},
      {"white space everywhere",
       "\n\t{ \"report\" :\r\n[ { \"pv\" : [ { \"pv_uuid\" : \"a b\" ,\n"
       "\"pv_name\":\"\" } ] } ] }\n ",
       true},
      {"a unicode escape beside text that looks like JSON",
       R"({"report": [{"pv": [{"pv_uuid": "{[:,]}", "pv_tags": "t\u00e4g"}]}]})"
       " ",
       false},
      {"UTF-8 and brackets in values",
       R"({"report": [{"pv": [{"pv_uuid": "{[:,]} äö", "pv_tags": "☃"}]}]})",
       true},
      // Repaired by the parser's verdict, then walked.
      {"invalid UTF-8", Fixture("invalid_utf8.json"), true},
      {"a key that starts like the one before it",
       R"({"report": [{"pv": [{"pv_uuid": "a", "pv_name": "n"}, {"pv_uuidx": "b", "pv_name": "m"}, {"pv_uuid": "c", "pv_name": "o"}]}]})",
       true},
      {"a key that is the one before it cut short",
       R"({"report": [{"pv": [{"pv_uuid": "a"}, {"pv_uui": "b"}, {"pv_uuid": "c"}]}]})",
       true},
      {"an empty key",
       R"({"report": [{"pv": [{"": "a", "pv_uuid": "b"}, {"": "c", "pv_uuid": "d"}]}]})",
       true},
      {"keys nobody reads, of every kind",
       R"({"log": [{"a": [1, -2.5e3, true, false, null, {}, []]}], "report": [{"pv": [{"x": {"y": [0.5, "z"]}, "pv_uuid": "u", "n": null}], "other": {"k": [true]}, "seg": [{"a": [[[]]], "b": 1e-7}, {}]}]})",
       true},
      {"a key given twice",
       R"({"report": [{"pv": [{"pv_uuid": "a", "pv_uuid": "b"}], "pv": [{"pv_uuid": "c"}]}], "report": [{"vg": [{"vg_uuid": "v"}]}]})",
       true},
      {"records of one kind with other keys",
       R"({"report": [{"lv": [{"lv_uuid": "a", "lv_name": "x"}, {"lv_name": "y", "unknown": "1", "lv_uuid": "b"}, {"lv_uuid": "c"}]}]})",
       true},
      // Left to the parser, which decodes them.
      {"an escape in a value", R"({"report": [{"pv": [{"pv_uuid": "a\"b"}]}]})",
       false},
      {"an escape where nobody reads",
       R"({"x": "\n", "report": [{"pv": [{"pv_uuid": "a"}]}]})", false},
      {"a null field", R"({"report": [{"pv": [{"pv_uuid": null}]}]})", false},
      {"a null record", R"({"report": [{"pv": [null, {"pv_uuid": "a"}]}]})",
       false},
      {"a null list", R"({"report": [{"pv": null}]})", false},
      {"a null segment", R"({"report": [{"seg": [null, {}]}]})", false},
      {"a null report", R"({"report": null})", false},
      {"a null element", R"({"report": [null]})", false},
      {"the null document", "null", false},
      {"deep nesting nobody reads",
       "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}", false},
      // Left to the parser, which refuses them.
      {"a number for a string", R"({"report": [{"pv": [{"pv_uuid": 1}]}]})",
       false},
      {"a list for a record", R"({"report": [{"pv": [[]]}]})", false},
      {"an object for a list", R"({"report": [{"pv": {}}]})", false},
      {"a string for the report", R"({"report": "x"})", false},
      {"a list at the root", R"([{"report": []}])", false},
      {"a missing comma",
       R"({"report": [{"pv": [{"pv_uuid": "a"} {"pv_uuid": "b"}]}]})", false},
      {"a trailing comma", R"({"report": [{"pv": [{"pv_uuid": "a",}]}]})",
       false},
      {"a trailing comma in a list", R"({"report": [{"seg": [{},]}]})", false},
      {"a missing colon", R"({"report": [{"pv": [{"pv_uuid" "a"}]}]})", false},
      {"a key without quotes", R"({"report": [{"pv": [{pv_uuid: "a"}]}]})",
       false},
      {"a key in a list", R"({"report": [{"seg": [{}], "x": ["a": "b"]}]})",
       false},
      {"text after a string", R"({"report": [{"pv": [{"pv_uuid": "a"b}]}]})",
       false},
      {"two strings", R"({"report": [{"pv": [{"pv_uuid": "a" "b"}]}]})", false},
      {"a bad literal", R"({"x": tru, "report": []})", false},
      {"a literal too long", R"({"x": nulll, "report": []})", false},
      {"a bad number", R"({"x": 01, "report": []})", false},
      {"half a number", R"({"report": [{"seg": [{"a": -}]}]})", false},
      {"a number with junk", R"({"report": [{"seg": [{"a": 1.5x}]}]})", false},
      {"an extra bracket", R"({"report": [{"seg": [{}]}]]})", false},
      {"content after the root", R"({"report": []} {})", false},
      {"a bare word after the root", R"({"report": []} x)", false},
      {"truncated", R"({"report": [{"pv": [{"pv_uuid": "a"})", false},
      {"truncated after a key", R"({"report": [{"pv": [{"pv_uuid")", false},
      {"only an opening", "{", false},
      {"empty", "", false},
      {"a control character in a value",
       "{\"report\": [{\"pv\": [{\"pv_uuid\": \"a\tb\"}]}]}", false},
      {"a control character in a key",
       "{\"report\": [{\"pv\": [{\"pv\x01uuid\": \"a\"}]}]}", false},
      {"a NUL after the root", std::string("{\"report\": []}\0", 15), false},
      {"a NUL in a value",
       std::string(R"({"report": [{"pv": [{"pv_uuid": "a)") + '\0' +
           R"(b"}]}]})",
       false},
      {"a key cut at the end",
       R"({"report": [{"pv": [{"pv_uuid": "a"}, {"pv_uu)", false},
      {"a value cut at the end", R"({"report": [{"pv": [{"pv_uuid": "a)",
       false},
      {"a literal cut at the end", R"({"x": tr)", false},
      {"a number at the end", R"({"x": 1)", false},
      {"a colon for a comma",
       R"({"report": [{"pv": [{"pv_uuid": "a": "b"}]}]})", false},
      {"a bracket closing a record",
       R"({"report": [{"pv": [{"pv_uuid": "a"]}]})", false},
  };
  // The two decoders differ just in the walk being on or off, so a difference in outcome can only
  // come from the walk.
  ReportDecoder walking;
  ReportDecoder reading;
  reading.set_walk(false);
  // Twice, so that every case also follows every other on one decoder.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto walked = walking.Decode(PaddedBytes(c.json), c.kept);
      // Checks the path taken, not only the result: without it a walk that gave up on each report
      // would pass unnoticed, as the parser would still get them right. The 100 nested brackets
      // show the difference, since the walk leaves them although the parser accepts that depth.
      EXPECT_EQ(walking.walked(), c.walked);
      auto read = reading.Decode(PaddedBytes(c.json), c.kept);
      EXPECT_FALSE(reading.walked());
      // Compares the error texts as well, so a walk that accepts what the parser refuses fails
      // here, and so does one that words a refusal differently.
      ExpectSameOutcome(walked, read);
    }
  }
}

// One decoder for report after report: each decodes as with a fresh one,
// whatever came before it.
TEST(ReportDecoder, ReusedDecodesAsFresh) {
  const std::string large =
      testing::ReadFile(std::filesystem::path(QUORVANE_SOURCE_DIR) /
                        "tests/fixtures/lvm-collector/lab.json");
  // Two thousand PVs, each with an escaped size, so that the decoder has to unescape many values
  // into memory it must not reuse while records still point there.
  std::string huge = R"({"report": [{"pv": [)";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) huge += ", ";
    huge += R"({"pv_uuid": "u)" + std::to_string(i) +
            R"(", "pv_size": "\u00e9", "pv_tags": "/dev/x"})";
  }
  huge += "]}]}";
  // The order is the test: small follows large, good follows failed, and other key orders and
  // choices of lists come in between, so anything left over from one report would show in the
  // next.
  const struct {
    std::string name, json;
    RecordKinds kept;
  } steps[] = {
      {"large", large, RecordKinds::kAll},
      {"small", R"({"report": [{"pv": [{"pv_uuid": "s"}]}]})",
       RecordKinds::kAll},
      {"malformed",
       R"({"report": [{"pv": [{"pv_uuid": "a"} {"pv_uuid": "b"}]}]})",
       RecordKinds::kAll},
      {"wrong type", R"({"report": [{"pv": [{"pv_uuid": 1}]}]})",
       RecordKinds::kAll},
      {"good after failures", Fixture("two_elements.json"), RecordKinds::kAll},
      {"keys in another order",
       R"({"report": [{"pv": [{"pv_size": "1", "pv_tags": "n", "pv_uuid": "o"}]}]})",
       RecordKinds::kAll},
      {"bad UTF-8", Fixture("invalid_utf8.json"), RecordKinds::kAll},
      {"good after bad UTF-8", R"({"report": [{"vg": [{"vg_uuid": "v"}]}]})",
       RecordKinds::kAll},
      {"bad UTF-8 and malformed", "{\"report\": [{\"pv\": [\"\xff\" 1]}]}",
       RecordKinds::kAll},
      {"huge", huge, RecordKinds::kPv},
      {"large, only VGs and segments", large,
       RecordKinds::kPvSeg | RecordKinds::kVg},
      {"empty", "", RecordKinds::kAll},
      {"truncated", large.substr(0, large.size() / 2), RecordKinds::kAll},
      {"large again", large, RecordKinds::kAll},
      {"null", "null", RecordKinds::kAll},
      {"tiny", R"({"report": [{}]})", RecordKinds::kLv},
  };
  ReportDecoder decoder;
  // The second round makes the first step follow the last one, and runs each step on a decoder
  // that has already seen all of them.
  for (int round = 0; round < 2; ++round) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      // The expected side calls the free function anew for each step, with its own copy of the
      // text, so it does not share the reused decoder.
      ExpectSameOutcome(decoder.Decode(PaddedBytes(step.json), step.kept),
                        DecodeReport(PaddedBytes(step.json), step.kept));
    }
  }
  // The steps decoded as they should in the first place.
  auto small = decoder.Decode(PaddedBytes(steps[1].json));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(PvUuids(small->Report.at(0)), std::vector<std::string>{"s"});
  auto big = decoder.Decode(PaddedBytes(huge), RecordKinds::kPv);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->Report.at(0).PV.size(), 2000u);
  // The last record is looked at because it is the one that suffers first if the storage runs
  // short or is reused too early.
  EXPECT_EQ(big->Report[0].PV[1999].Pv_uuid, "u1999");
  EXPECT_EQ(big->Report[0].PV[1999].Pv_size, "\u00e9");
}

// A report of tens of MB of tokens: `elements` VGs, each with `lvs` LVs (their
// names escaped, or not) and `segs` segments, which are read past, not kept.
std::string BulkReport(int elements, int lvs, int segs, bool escaped) {
  // Doubled braces in the format strings stand for single ones in the JSON. The records are
  // numbered through their UUIDs, such as "lv-3-7" for the eighth LV of the fourth VG, so a mix-up
  // between elements can be seen.
  std::string j = R"({"report": [)";
  for (int e = 0; e < elements; ++e) {
    if (e > 0) j += ", ";
    j += fmt::format(
        R"({{"vg": [{{"vg_uuid": "vg-{0}", "vg_name": "vg{0}", "lv_count": "{1}"}}], "lv": [)",
        e, lvs);
    for (int l = 0; l < lvs; ++l) {
      if (l > 0) j += ", ";
      j += fmt::format(
          fmt::runtime(
              escaped
                  ? R"({{"lv_uuid": "lv-{0}-{1}", "lv_name": "n\u00e4me\"{1}", "lv_size": "{2}"}})"
                  : R"({{"lv_uuid": "lv-{0}-{1}", "lv_name": "näme{1}", "lv_size": "{2}"}})"),
          e, l, 4096 * (l + 1));
    }
    j += R"(], "seg": [)";
    for (int g = 0; g < segs; ++g) {
      if (g > 0) j += ", ";
      // This piece is added as it stands and does not pass through fmt, so its braces are single.
      j += R"({"segtype": "linear", "seg_start": "0", "stripes": "1"})";
    }
    j += fmt::format(
        R"(], "pvseg": [{{"pv_uuid": "pv-{0}", "lv_uuid": "lv-{0}-0", "pvseg_size": "7"}}]}})",
        e);
  }
  j += "]}";
  return j;
}

// A report of tens of MB, of many elements or one with everything, walked or
// read by the parser, comes out as written, also from a decoder that did it
// before, and a fault at its end is found and named.
TEST(ReportDecoder, DecodesBulkReportsWalkedOrRead) {
  // Both shapes hold the same amount, 400 * 25 = 10000 LVs and 400 * 400 = 160000 segments, spread
  // over many elements or packed into one. The escaped pair stops the walk, and the other pair
  // lets it finish.
  const struct {
    std::string name;
    int elements, lvs, segs;
    bool escaped;
  } shapes[] = {
      {"many VGs", 400, 25, 400, true},
      {"one VG", 1, 10000, 160000, true},
      {"many VGs, walked", 400, 25, 400, false},
      {"one VG, walked", 1, 10000, 160000, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string json =
        BulkReport(shape.elements, shape.lvs, shape.segs, shape.escaped);
    ReportDecoder decoder;
    auto first = decoder.Decode(PaddedBytes(json));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    // A single escape is enough to make the walk give up, so the flag has to be the opposite of
    // escaped.
    EXPECT_EQ(decoder.walked(), !shape.escaped);
    ExpectFieldsAsWritten(*first, json);
    EXPECT_EQ(first->Report.back().SEG, static_cast<std::size_t>(shape.segs));
    // The last LV has index lvs - 1. Checking it by hand makes sure the bulk comparison did reach
    // the end.
    EXPECT_EQ(first->Report.back().LV.back().Lv_name,
              fmt::format(
                  fmt::runtime(shape.escaped ? "n\u00e4me\"{}" : "n\u00e4me{}"),
                  shape.lvs - 1));

    // The first result is still held while the same decoder runs again, so the comparison below
    // also fails if the second run overwrites text that the first one's records point to.
    auto again = decoder.Decode(PaddedBytes(json));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(first->Report, again->Report);

    // A fault in the last LV, after the walk went through all before it.
    std::string bad = json;
    // The last LV of an element has size 4096 * lvs, such as "102400" for 25 LVs. That text occurs
    // once per element, so the last occurrence is needed to hit the final element.
    const std::string last_size =
        fmt::format(R"("lv_size": "{}")", 4096 * shape.lvs);
    // Replaces the quoted size by the bare number 1, which is well-formed JSON of the wrong type.
    // The report is thus refused for its meaning and not for its structure.
    bad.replace(bad.rfind(last_size), last_size.size(), R"("lv_size": 1)");
    auto failed = decoder.Decode(PaddedBytes(bad));
    ASSERT_FALSE(failed.has_value());
    // The walk gets almost through the report and must then withdraw, leaving the error to the
    // parser, whose path names the last element and its last LV.
    EXPECT_FALSE(decoder.walked());
    EXPECT_EQ(failed.error().Text(),
              fmt::format("decoding lvm report: report[{}].lv[{}].lv_size: "
                          "expected a string, got a number",
                          shape.elements - 1, shape.lvs - 1));
  }
}

TEST(ReportDecoder, MovedFromDecoderStillDecodes) {
  ReportDecoder a;
  ReportDecoder b = std::move(a);
  const std::string_view json = R"({"report": [{"pv": [{"pv_uuid": "u"}]}]})";
  // The moved-from decoder is used first and on purpose: it has to be able to set itself up again
  // after its insides went to b.
  for (ReportDecoder* d : {&a, &b}) {
    auto r = d->Decode(PaddedBytes(json));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(PvUuids(r->Report.at(0)), std::vector<std::string>{"u"});
  }
}

// The Get functions join one kind of list over all elements into a flat one: first the records of
// the first element, then those of the next, each in the order written.
TEST(Flatten, KeepsReportOrderAndEveryRecord) {
  auto r = DecodeReport(Fixture("two_elements.json"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::vector<LvmInfo>& report = r->Report;

  // Like PvUuids above, but for a list that is already flat and not an element.
  auto pv_uuids = [](const std::vector<PvInfo>& pvs) {
    std::vector<std::string> out;
    for (const auto& pv : pvs) out.emplace_back(pv.Pv_uuid);
    return out;
  };
  // The duplicate UUID is kept: flattening never merges.
  EXPECT_EQ(pv_uuids(GetPvInfo(report)),
            (std::vector<std::string>{"pv-b", "pv-a", "pv-c", "pv-a"}));
  std::vector<std::string> vgs;
  for (const auto& vg : GetVgInfo(report)) vgs.emplace_back(vg.Vg_uuid);
  // The IDs lie in rising order here, so this line alone would not notice sorting; the PV and LV
  // lists, where "pv-b" and "lv-2" come first, do.
  EXPECT_EQ(vgs, (std::vector<std::string>{"vg-1", "vg-2"}));
  std::vector<std::string> lvs;
  for (const auto& lv : GetLvInfo(report)) lvs.emplace_back(lv.Lv_uuid);
  EXPECT_EQ(lvs, (std::vector<std::string>{"lv-2", "lv-1", "lv-3"}));
  std::vector<std::string> segs;
  for (const auto& s : GetPvSegInfo(report))
    segs.push_back(fmt::format("{}/{}", s.Pv_uuid, s.Pvseg_start));
  EXPECT_EQ(segs, (std::vector<std::string>{"pv-b/0", "pv-b/10", "pv-c/0"}));

  // No elements at all must give an empty list rather than an error.
  const std::vector<LvmInfo> none;
  EXPECT_TRUE(GetPvInfo(none).empty());
  // Whole records are carried over and not just their UUIDs: the first one, "pv-b", still has its
  // size.
  EXPECT_EQ(GetPvInfo(report).at(0).Pv_size, "100.00g");
}

}  // namespace
}  // namespace quorvane::lvm
