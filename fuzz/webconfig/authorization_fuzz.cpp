// Parsing any Authorization header value: no crash, and what parses holds no
// NUL in the password and reads back the same once encoded again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webconfig/basic_auth.h"

namespace {

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Older bits fall off the top of the unsigned group, which does no harm: at most 12 bits are
    // pending at a time.
    group = group << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[group >> bits & 63];
    }
  }
  // Fills the last bits up with zeros: "M" leaves two, giving "TQ" and then "==".
  if (bits > 0) out += kAlphabet[group << (6 - bits) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvane::webconfig::ParseBasicAuthorization;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto got = ParseBasicAuthorization(value);
  if (!got) return 0;
  if (got->password.find('\0') != std::string::npos) std::abort();
  // The first colon ends the user name, so one left in it would make the text encoded below split
  // at another place. A password may contain colons.
  if (got->user.find(':') != std::string::npos) std::abort();
  auto again = ParseBasicAuthorization("Basic " +
                                       Base64(got->user + ":" + got->password));
  if (!again || again->user != got->user || again->password != got->password)
    std::abort();
  return 0;
}
