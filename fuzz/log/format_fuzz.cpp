// The input is split at the first NUL into a line template and a message, the
// rest of the bytes becoming one text field. Format must not fail, and texts
// without placeholders must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string tmpl = input.substr(0, cut);
  std::string rest = cut == std::string::npos ? "" : input.substr(cut + 1);
  size_t cut2 = rest.find('\0');
  std::string message = rest.substr(0, cut2);
  std::string value = cut2 == std::string::npos ? "" : rest.substr(cut2 + 1);

  quorvane::log::Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = static_cast<quorvane::log::Level>(size % 9);
  entry.message = message;
  entry.fields = {{"f", value}, {"n", int64_t{1}}};
  entry.report_caller = size % 2 == 0;
  entry.caller = quorvane::log::Caller{"/src/x.cpp", 7};

  quorvane::log::Formatter f{.TimestampFormat = "", .LogFormat = tmpl};
  std::string line = f.Format(entry);
  if (!tmpl.empty() && tmpl.find('%') == std::string::npos && line != tmpl)
    std::abort();
  // Placeholders inside the message are fair game for the later steps.
  if (tmpl == "%message%" && message.find('%') == std::string::npos &&
      line != message) {
    std::abort();
  }
  return 0;
}
