/*
 * Builds, for each record kind, a constant table pairing report keys with the fields that hold
 * them, and joins the records of all report elements into one list. The tables are generated by
 * macros from the same lists that declare the record fields, so a field added to a list appears in
 * both. The flattening functions share one template and differ only in the element list they name.
 */
#include "lvm/report.h"

namespace quorvane::lvm {
namespace {

template <class Record>
std::vector<Record> Flatten(const std::vector<LvmInfo>& report,
                            std::vector<Record> LvmInfo::*list) {
  // Summing first lets the single reserve cover every insert: elements with 2, 0 and 3 records
  // reserve 5. An empty report gives an empty vector.
  std::size_t total = 0;
  for (const auto& element : report) total += (element.*list).size();
  std::vector<Record> out;
  out.reserve(total);
  for (const auto& element : report) {
    // Copies the views, not their characters, so the result still points into the report's text.
    out.insert(out.end(), (element.*list).begin(), (element.*list).end());
  }
  return out;
}

}  // namespace

#define QUORVANE_KEY_ROW(Record, key, Field) {#key, &Record::Field},
// Takes the key and field from a longer gauge row; the step and everything after the field are
// dropped.
#define QUORVANE_GAUGE_ROW(Record, step, key, Field, ...) \
  {#key, &Record::Field},
// Pasting the record's name selects its adapter below, since the lists pass only a row's own
// values. The array is static because the returned span points into it.
#define QUORVANE_REPORT_FIELDS(Record, KEYS, GAUGES)                      \
  template <>                                                             \
  std::span<const ReportField<Record>> ReportFields<Record>() {           \
    static constexpr ReportField<Record> kFields[] = {                    \
        KEYS(QUORVANE_##Record##_KEY) GAUGES(QUORVANE_##Record##_GAUGE)}; \
    return kFields;                                                       \
  }
#define QUORVANE_PvInfo_KEY(...) QUORVANE_KEY_ROW(PvInfo, __VA_ARGS__)
#define QUORVANE_PvInfo_GAUGE(...) QUORVANE_GAUGE_ROW(PvInfo, __VA_ARGS__)
#define QUORVANE_VgInfo_KEY(...) QUORVANE_KEY_ROW(VgInfo, __VA_ARGS__)
#define QUORVANE_VgInfo_GAUGE(...) QUORVANE_GAUGE_ROW(VgInfo, __VA_ARGS__)
#define QUORVANE_LvInfo_KEY(...) QUORVANE_KEY_ROW(LvInfo, __VA_ARGS__)
#define QUORVANE_LvInfo_GAUGE(...) QUORVANE_GAUGE_ROW(LvInfo, __VA_ARGS__)
#define QUORVANE_PvSegInfo_KEY(...) QUORVANE_KEY_ROW(PvSegInfo, __VA_ARGS__)
#define QUORVANE_PvSegInfo_GAUGE(...) QUORVANE_GAUGE_ROW(PvSegInfo, __VA_ARGS__)
QUORVANE_REPORT_FIELDS(PvInfo, QUORVANE_LVM_PV_KEYS, QUORVANE_LVM_PV_GAUGES)
QUORVANE_REPORT_FIELDS(VgInfo, QUORVANE_LVM_VG_KEYS, QUORVANE_LVM_VG_GAUGES)
QUORVANE_REPORT_FIELDS(LvInfo, QUORVANE_LVM_LV_KEYS, QUORVANE_LVM_LV_GAUGES)
QUORVANE_REPORT_FIELDS(PvSegInfo, QUORVANE_LVM_PVSEG_KEYS,
                       QUORVANE_LVM_PVSEG_GAUGES)
#undef QUORVANE_KEY_ROW
#undef QUORVANE_GAUGE_ROW
#undef QUORVANE_REPORT_FIELDS
#undef QUORVANE_PvInfo_KEY
#undef QUORVANE_PvInfo_GAUGE
#undef QUORVANE_VgInfo_KEY
#undef QUORVANE_VgInfo_GAUGE
#undef QUORVANE_LvInfo_KEY
#undef QUORVANE_LvInfo_GAUGE
#undef QUORVANE_PvSegInfo_KEY
#undef QUORVANE_PvSegInfo_GAUGE

std::vector<PvInfo> GetPvInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::PV);
}
std::vector<VgInfo> GetVgInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::VG);
}
std::vector<LvInfo> GetLvInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::LV);
}
std::vector<PvSegInfo> GetPvSegInfo(const std::vector<LvmInfo>& report) {
  return Flatten(report, &LvmInfo::PVSEG);
}

}  // namespace quorvane::lvm
