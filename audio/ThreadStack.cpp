#include "ThreadStack.h"

#include <cstdint>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ThreadStack {

void releaseUnused()
{
    // The main thread's attributes come from /proc; its stack is not ours to trim.
    if (::gettid() == ::getpid())
        return;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *lowest = nullptr;   // the lowest usable address, above the guard
    size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &lowest, &size);
    pthread_attr_destroy(&attr);
    if (got != 0)
        return;

    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    volatile char here = 0;
    // One page of margin below this frame: the red zone and the frames of the
    // call below are left alone.
    const uintptr_t top = (uintptr_t(&here) & ~(page - 1)) - page;
    const uintptr_t bottom = (uintptr_t(lowest) + page - 1) & ~(page - 1);
    if (top > bottom)
        ::madvise(reinterpret_cast<void *>(bottom), top - bottom, MADV_DONTNEED);
}

} // namespace ThreadStack
