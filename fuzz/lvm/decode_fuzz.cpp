// The report decoder on arbitrary bytes: it must never crash, and whatever it
// accepts must hold only valid UTF-8 and flatten consistently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lvm/decode.h"
#include "lvm/report.h"
#include "lvm/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quorvane::lvm;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const PaddedBytes repaired = RepairUtf8(bytes);
  Check(quorvane::IsValidUtf8(repaired.view()));
  if (IsValidUtf8(bytes)) Check(repaired.view() == bytes);

  auto report = DecodeReport(bytes);
  if (!report) {
    Check(report.error().Text().starts_with("decoding lvm report: "));
    return 0;
  }
  std::size_t pvs = 0, lvs = 0, vgs = 0, pvsegs = 0;
  for (const auto& element : report->Report) {
    pvs += element.PV.size();
    lvs += element.LV.size();
    vgs += element.VG.size();
    pvsegs += element.PVSEG.size();
    for (const auto& pv : element.PV) Check(quorvane::IsValidUtf8(pv.Pv_uuid));
    for (const auto& lv : element.LV) Check(quorvane::IsValidUtf8(lv.Lv_uuid));
  }
  Check(GetPvInfo(report->Report).size() == pvs);
  Check(GetLvInfo(report->Report).size() == lvs);
  Check(GetVgInfo(report->Report).size() == vgs);
  Check(GetPvSegInfo(report->Report).size() == pvsegs);
  return 0;
}
