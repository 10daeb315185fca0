#pragma once
// The records of one LVM full report (lvm fullreport in JSON) and
// their flattening across report elements. Every field holds the report's text
// exactly as lvm wrote it; a key the report lacks leaves its field empty.
// Field names are the report keys with the first letter in upper case; the
// fields of each record are those of its family's lists in lvm/fields.h.
//
// Fields are views: copying every value of a report of tens of MB into a
// string of its own costs more than decoding it. A decoded report's fields
// view text its elements keep alive (TextHold), so records stay readable as
// long as their element, or a copy of it, lives; records taken out of their
// element, or fields set by hand, view text someone else must keep.
//
// Plain value types; the flattening functions are pure and thread-safe.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lvm/fields.h"

namespace quorvane::lvm {

// The text the fields of a decoding view (lvm/decode.h).
struct ReportText;

// Keeps a decoding's text alive. No part of the records' value: any two are
// equal.
struct TextHold {
  std::shared_ptr<const ReportText> text;

  friend bool operator==(const TextHold&, const TextHold&) { return true; }
};

// One view per field of the family's lists (lvm/fields.h), keys first.
#define QUORVANE_LVM_KEY_FIELD(key, Field) std::string_view Field;
#define QUORVANE_LVM_GAUGE_FIELD(step, key, Field, gauge, conversion, help) \
  std::string_view Field;

struct PvInfo {
  QUORVANE_LVM_PV_KEYS(QUORVANE_LVM_KEY_FIELD)
  QUORVANE_LVM_PV_GAUGES(QUORVANE_LVM_GAUGE_FIELD)

  friend bool operator==(const PvInfo&, const PvInfo&) = default;
};

struct VgInfo {
  QUORVANE_LVM_VG_KEYS(QUORVANE_LVM_KEY_FIELD)
  QUORVANE_LVM_VG_GAUGES(QUORVANE_LVM_GAUGE_FIELD)

  friend bool operator==(const VgInfo&, const VgInfo&) = default;
};

struct LvInfo {
  QUORVANE_LVM_LV_KEYS(QUORVANE_LVM_KEY_FIELD)
  QUORVANE_LVM_LV_GAUGES(QUORVANE_LVM_GAUGE_FIELD)

  friend bool operator==(const LvInfo&, const LvInfo&) = default;
};

// One physical volume segment: the PV that holds it and the LV that uses it
// (empty for free space).
struct PvSegInfo {
  QUORVANE_LVM_PVSEG_KEYS(QUORVANE_LVM_KEY_FIELD)
  QUORVANE_LVM_PVSEG_GAUGES(QUORVANE_LVM_GAUGE_FIELD)

  friend bool operator==(const PvSegInfo&, const PvSegInfo&) = default;
};

#undef QUORVANE_LVM_KEY_FIELD
#undef QUORVANE_LVM_GAUGE_FIELD

// One element of the report's "report" list. LV segments carry nothing anyone
// reads, so only their number is kept.
struct LvmInfo {
  std::vector<PvInfo> PV;
  std::vector<LvInfo> LV;
  std::vector<VgInfo> VG;
  std::size_t SEG = 0;
  std::vector<PvSegInfo> PVSEG;
  // What the records view; whoever builds an element from another's records
  // copies it along.
  TextHold text = {};

  friend bool operator==(const LvmInfo&, const LvmInfo&) = default;
};

// The decoded document.
struct LvmReportInfo {
  std::vector<LvmInfo> Report;
  // The same text as each element's, also when there is none.
  TextHold text = {};

  friend bool operator==(const LvmReportInfo&, const LvmReportInfo&) = default;
};

// One field of a record and the report key it holds.
template <class Record>
struct ReportField {
  std::string_view key;
  std::string_view Record::*member;
};

// Every field of a record, in its family's list order (keys first). Defined for
// PvInfo, VgInfo, LvInfo and PvSegInfo.
template <class Record>
std::span<const ReportField<Record>> ReportFields();

// All records of one kind, element after element, each element's records in
// their order. Nothing is dropped or merged, duplicate UUIDs included. The
// records view the text of `report`, which must outlive them: a report about
// to end is refused.
std::vector<PvInfo> GetPvInfo(const std::vector<LvmInfo>& report);
std::vector<PvInfo> GetPvInfo(std::vector<LvmInfo>&& report) = delete;
std::vector<VgInfo> GetVgInfo(const std::vector<LvmInfo>& report);
std::vector<VgInfo> GetVgInfo(std::vector<LvmInfo>&& report) = delete;
std::vector<LvInfo> GetLvInfo(const std::vector<LvmInfo>& report);
std::vector<LvInfo> GetLvInfo(std::vector<LvmInfo>&& report) = delete;
std::vector<PvSegInfo> GetPvSegInfo(const std::vector<LvmInfo>& report);
std::vector<PvSegInfo> GetPvSegInfo(std::vector<LvmInfo>&& report) = delete;

}  // namespace quorvane::lvm
