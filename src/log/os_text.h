#pragma once
// Small helpers shared by the log writers: whole writes to a descriptor and
// failures whose text reads like the operating system's, with the path, e.g.
// "open /var/log/exporter.log: permission denied". Thread-safe.

#include <string_view>

#include "common/failure.h"

namespace quorvane::log::detail {

// Writes every byte, retrying on EINTR and short writes. On failure returns the
// errno of the failing call and leaves *written with what went out before it.
int WriteAll(int fd, std::string_view bytes, size_t* written = nullptr);

// "<op> <path>: <lower-cased strerror>", errno kept as the code.
Failure OsFailure(std::string_view op, std::string_view path, int err);

}  // namespace quorvane::log::detail
