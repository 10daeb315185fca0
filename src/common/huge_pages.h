#pragma once
// Asking the kernel to back a large block with huge pages: a buffer of tens of
// MB filled once in 4 KiB pages is thousands of page faults, each dearer than
// the bytes it serves. Only a hint; the kernel may say no, and nothing else
// changes.

#include <cstddef>
#include <stop_token>

namespace quorvane {

// For a block of at least 4 MiB (its own mapping, as glibc maps blocks that
// large); smaller ones are left alone. Ask before the block is first written.
void AskForHugePages(void* data, std::size_t size);

// The same for a container's reserved room.
template <class Container>
void AskForHugePagesFor(Container& c) {
  AskForHugePages(c.data(), c.capacity() * sizeof(*c.data()));
}

// Faults in the pages of a block ahead of its first use, front to back, a
// few MB at a time, until done or `stop` is asked. Only for a block no other
// thread touches or moves meanwhile. Memory the system has handed back to
// the host of a virtual machine costs far more to fault in than to fill, so
// a thread that would otherwise wait (on lvm, say) pays for it instead.
void FaultIn(void* data, std::size_t size, const std::stop_token& stop);

}  // namespace quorvane
