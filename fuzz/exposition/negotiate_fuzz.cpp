// Accept and Accept-Encoding come straight from clients: any bytes must
// negotiate to one of the offered answers without a crash.
//
// Input: the Accept value, a NUL byte, the Accept-Encoding value (absent when
// there is no NUL).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "exposition/negotiate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane::exposition;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view accept = in;
  std::optional<std::string_view> accept_encoding;
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    accept = in.substr(0, nul);
    accept_encoding = in.substr(nul + 1);
  }

  FormatChoice choice = NegotiateFormat(accept);
  if (choice.escaping != "underscores" && choice.escaping != "allow-utf-8" &&
      choice.escaping != "dots" && choice.escaping != "values") {
    std::abort();
  }
  if (ContentType(choice).find("; escaping=") == std::string_view::npos)
    std::abort();

  Encoding e = NegotiateEncoding(accept_encoding);
  if (e != Encoding::kIdentity && e != Encoding::kGzip && e != Encoding::kZstd)
    std::abort();
  if (!accept_encoding && e != Encoding::kIdentity) std::abort();
  (void)detail::ParseQuality(accept);
  return 0;
}
