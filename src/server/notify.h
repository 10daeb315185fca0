#pragma once
// Readiness for a service manager (systemd's Type=notify): state lines such as
// "READY=1" sent as one datagram to the AF_UNIX socket named by NOTIFY_SOCKET.
// The protocol is that of sd_notify(3): a path, or a name in the abstract
// namespace written with a leading "@". Nothing is sent when the variable was
// unset or empty.
//
// TakeNotifySocket runs once, before any thread starts; NotifyServiceManager
// is thread-safe afterwards.

#include <string>
#include <string_view>

#include "common/failure.h"

namespace quorvane::server {

// Reads NOTIFY_SOCKET and removes it from the environment, so that no child
// (lvm, or a shell it runs) talks to the service manager in the service's name.
void TakeNotifySocket();

// Sends `state` to the socket taken by TakeNotifySocket; a failure is logged
// at warning level, since a service manager that cannot hear us is no reason
// to stop serving.
void NotifyServiceManager(std::string_view state);

// Sends `state` as one datagram to `socket` ("/run/..." or "@name"). Empty
// `socket`: nothing is sent.
Result<void> SendNotify(std::string_view socket, std::string_view state);

}  // namespace quorvane::server
