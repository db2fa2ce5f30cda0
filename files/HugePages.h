#pragma once
// Large buffers written in 2 MB pages where the system allows it: a buffer of
// a million rows' bytes then costs the system a few dozen page faults rather
// than tens of thousands, which is most of the cost of filling it where a
// fault is dear (in a virtual machine above all). Only the buffer's whole 2 MB
// stretches are asked for, and only those written are ever given memory.
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace HugePages {

inline constexpr size_t Size = size_t(2) << 20;

// Asks for 2 MB pages for the room [data, data + bytes) of a buffer that is
// about to be written; nothing happens for less than a few such pages.
inline void adviseFor(const void *data, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    if (bytes < 4 * Size)
        return;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + Size - 1) & ~uintptr_t(Size - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~uintptr_t(Size - 1);
    if (end > begin)
        (void)::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace HugePages
