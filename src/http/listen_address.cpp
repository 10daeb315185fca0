/*
 * Splits "host:port" or "[host]:port" into a host and a numeric port. Colons and brackets are
 * checked first; then the port text is read as a number or, if it has other characters, looked up
 * as a TCP service name. The range check comes last and covers both.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cstdint>

namespace quorvane::http {

namespace {

Failure AddressFailure(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text.append(address);
  text += ": ";
  text.append(why);
  return Failure(std::move(text));
}

// Digits with an optional sign, saturating far outside the port range so the
// range check below names the text as the operator wrote it.
bool ParseNumericPort(std::string_view text, std::int64_t& port) {
  if (text.empty()) {
    port = 0;
    return true;
  }
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kCutoff = 1ULL << 30;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Stops growing at the cutoff but still checks the remaining characters. "99999999999" stops
    // at 9999999999 and is then clamped to 2^30, so no length of input overflows and the range
    // check still refuses it.
    if (n < kCutoff) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > kCutoff) n = kCutoff;
  port =
      negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  return true;
}

}  // namespace

Result<ListenAddress> SplitListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return AddressFailure(address, "missing port in address");
  }
  ListenAddress out;
  std::size_t j = 0;
  std::size_t k = 0;
  // The colon found above proves the address is not empty, so front() is valid.
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return AddressFailure(address, "missing ']' in address");
    }
    if (end + 1 == address.size()) {
      return AddressFailure(address, "missing port in address");
    }
    // The last colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5. "[::1]:80:90" has its last colon at 8, which is too many; "[::1]80" has a digit
    // after the bracket, so its port is missing.
    if (end + 1 != colon) {
      return AddressFailure(address, address[end + 1] == ':'
                                         ? "too many colons in address"
                                         : "missing port in address");
    }
    out.host = std::string(address.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return AddressFailure(address, "too many colons in address");
    }
  }
  // For a bracketed host, `j` and `k` skip the pair already matched; otherwise both are 0 and any
  // bracket is refused.
  if (address.find('[', j) != std::string_view::npos) {
    return AddressFailure(address, "unexpected '[' in address");
  }
  if (address.find(']', k) != std::string_view::npos) {
    return AddressFailure(address, "unexpected ']' in address");
  }

  const std::string service(address.substr(colon + 1));
  std::int64_t port = 0;
  if (!ParseNumericPort(service, port)) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (getservbyname_r(service.c_str(), "tcp", &entry, buffer.data(),
                        buffer.size(), &found) != 0 ||
        found == nullptr) {
      return Failure("lookup tcp/" + service + ": unknown port");
    }
    // The services database gives the port in network byte order.
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  // Signed text gets this far: "+80" is port 80, while "-1" is refused here, with a failure that
  // names only the port text.
  if (port < 0 || port > 0xffff) return AddressFailure(service, "invalid port");
  out.port = static_cast<int>(port);
  return out;
}

}  // namespace quorvane::http
