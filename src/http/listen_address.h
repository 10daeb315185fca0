#pragma once
// The listen address text "host:port" read as Go's net.Listen reads it: the
// port after the last ":", a host in brackets for IPv6 literals ("[::1]:8080"),
// an empty host for every interface, a port number or a service name from
// /etc/services. Pure function, thread-safe.

#include <string>
#include <string_view>

#include "common/failure.h"

namespace quorvane::http {

struct ListenAddress {
  std::string host;  // brackets removed; "" = every interface
  int port = 0;      // 0 = any free port
};

// Failure texts as Go writes them (without the "listen tcp: " prefix):
//   address 127.0.0.1: missing port in address
//   address ::1:8080: too many colons in address
//   address [::1:8080: missing ']' in address
//   address 70000: invalid port
//   lookup tcp/nosuch: unknown port
Result<ListenAddress> SplitListenAddress(std::string_view address);

}  // namespace quorvane::http
