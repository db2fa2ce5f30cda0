#pragma once
// Gives the heap's free memory back to the system, for a thread that has just
// finished a burst of work whose buffers (a decoder's, a library's) would
// otherwise stay resident in the heap for as long as the player runs.
#include "AddressSanitizer.h"
#include <malloc.h>   // (with it, the C library's headers say whether it is glibc)

namespace HeapTrim {

inline void giveBack()
{
#if defined(__GLIBC__) && !defined(CORVANTA_ADDRESS_SANITIZER)
    ::malloc_trim(0);
#endif
    // Under AddressSanitizer the C library's allocator is not the one in use:
    // it was never set up, and a first trim made by two threads at once would
    // race its own set-up.
}

} // namespace HeapTrim
