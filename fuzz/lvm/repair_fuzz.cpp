// The repair of lvm-damaged reports on arbitrary bytes: it must never crash,
// only take bytes out (as many as it says), leave a report with nothing to
// repair as it is, leave no text line behind, and hand the decoder only what
// it can take.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "lvm/decode.h"
#include "lvm/repair.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace quorvane::lvm;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  PaddedBytes out;
  const Repair repair = RepairReport(bytes, out);
  Check(out.size() + repair.commas_removed <= bytes.size());
  Check(repair.changed() || out.view() == bytes);
  Check(!repair.changed() || out.size() < bytes.size());

  // No text line survives (",,]" may still give a comma to take out).
  PaddedBytes again;
  Check(RepairReport(out.view(), again).lines_dropped == 0);

  (void)DecodeReport(std::move(out));
  return 0;
}
