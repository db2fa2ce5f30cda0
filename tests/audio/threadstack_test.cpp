// A thread's stack pages below its current frame go back to the system.
#include "ThreadStack.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures how much of a thread's stack is in memory: runDeep touches pages and returns, leaving
// them resident below the live frame, and residentStackBytes counts them before and after
// ThreadStack::releaseUnused.
size_t residentStackBytes()
{
    pthread_attr_t attr;
    EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void *lowest = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lowest, &size);
    pthread_attr_destroy(&attr);
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(size / page);
    EXPECT_EQ(::mincore(lowest, size, resident.data()), 0);
    size_t bytes = 0;
    // mincore defines only the lowest bit of each page's byte, so the rest is masked off.
    for (unsigned char r : resident)
        bytes += (r & 1) * page;
    return bytes;
}

// Touches `bytes` of stack below the caller's frame.
[[gnu::noinline]] int runDeep(size_t bytes)
{
    // Needs its own frame: inlined, this array would belong to the caller's live one. volatile
    // keeps the writes from being dropped.
    volatile char area[256 * 1024];
    const size_t used = std::min(bytes, sizeof area);
    for (size_t i = 0; i < used; i += 512)
        area[i] = char(i);
    int sum = 0;
    for (size_t i = 0; i < used; i += 512)
        sum += area[i];
    return sum;
}

} // namespace

TEST(ThreadStack, PagesBelowTheFrameGoBackAndTheFrameItselfStays)
{
    std::thread([] {
        char mine[2048];
        // Only one byte in 256 is zero here, so a frame page dropped and refilled with zeroes
        // would show.
        for (size_t i = 0; i < sizeof mine; ++i)
            mine[i] = char(i * 7);
        const int deep = runDeep(256 * 1024);
        const size_t before = residentStackBytes();
        ThreadStack::releaseUnused();
        const size_t after = residentStackBytes();
        EXPECT_GE(before, 256u * 1024);
        // Not zero, since the live frame's pages stay resident.
        EXPECT_LT(after, 64u * 1024);
        for (size_t i = 0; i < sizeof mine; ++i)
            ASSERT_EQ(mine[i], char(i * 7)) << "at " << i;
        EXPECT_EQ(runDeep(256 * 1024), deep); // the stack is usable again
    }).join();
}
