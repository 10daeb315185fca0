// The report decoder on arbitrary bytes: it must never crash, whatever it
// accepts must hold only valid UTF-8 and flatten consistently, and the walk
// (lvm/report_walk.h) must decode exactly as the parser's own reading: the
// same records, or the same failure.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lvm/decode.h"
#include "lvm/report.h"
#include "lvm/report_walk.h"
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
  if (quorvane::IsValidUtf8(bytes)) Check(repaired.view() == bytes);

  // Which lists are kept varies with the input, so that each choice meets
  // every shape.
  const auto kept = static_cast<RecordKinds>(size % 16);
  ReportDecoder walking;
  ReportDecoder reading;
  reading.set_walk(false);
  auto report = walking.Decode(PaddedBytes(bytes), kept);
  const auto read = reading.Decode(PaddedBytes(bytes), kept);
  Check(!reading.walked());
  Check(report.has_value() == read.has_value());
  if (!report) {
    Check(report.error().Text() == read.error().Text());
    Check(report.error().Text().starts_with("decoding lvm report: "));
    return 0;
  }
  Check(*report == *read);
  // What the walk takes alone, it takes as the decoder did.
  if (auto walked = WalkReport(bytes, kept)) {
    Check(walking.walked());
    Check(walked->Report == report->Report);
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
