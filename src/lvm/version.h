#pragma once
// Which lvm a host runs, from `lvm version`:
//     LVM version:     2.03.16(2) (2022-05-18)
//     Library version: 1.02.185 (2022-05-18)
//     Driver version:  4.48.0
// The Driver line is missing where the kernel has no device-mapper.
//
// Thread-safe.

#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/failure.h"

namespace quorvane::lvm {

struct LvmVersion {
  std::string lvm;      // "2.03.16(2)": the first word after "LVM version:"
  std::string library;  // "1.02.185"
  std::string driver;   // "4.48.0", or empty
  friend bool operator==(const LvmVersion&, const LvmVersion&) = default;
};

// Reads the lines above wherever they stand in `output` (lvm's warnings on
// standard error come in the same stream), leading blanks and a CR ignored.
// Fails when there is no "LVM version:" line with a word after it.
Result<LvmVersion> ParseLvmVersion(std::string_view output);

// Runs the configured command (AcquisitionSettings::command) with the
// argument "version" and reads its answer. The run is stopped after
// `timeout`, or when the calling thread's CancelScope is stopped.
Result<LvmVersion> QueryLvmVersion(Duration timeout);

}  // namespace quorvane::lvm
