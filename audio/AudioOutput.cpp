/*
 * Carries PCM bytes from the decoder to the output through a ring and works out how far a run may
 * be taken, cut and heard. The ring's two positions are running byte totals, masked only to find
 * an offset, so a full ring and an empty one differ. Each is published with a release store that
 * the other side loads with acquire. applyCut shortens the ring and the marks before it reports
 * the cut done.
 */
#include "AudioOutput.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/mman.h>

PcmRing::PcmRing(size_t minimumBytes)
{
    // Doubling keeps the size a power of two, as the mask needs: 5000 bytes asked for give 8192
    // and a mask of 8191.
    size_t size = 4096;
    while (size < minimumBytes)
        size *= 2;
    void *memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    buffer_ = static_cast<unsigned char *>(memory);
    mask_ = size - 1;
}

PcmRing::~PcmRing() { ::munmap(buffer_, capacity()); }

size_t PcmRing::readable() const
{
    return size_t(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

size_t PcmRing::writable() const
{
    return capacity() - size_t(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
}

std::pair<unsigned char *, size_t> PcmRing::writeArea() const
{
    const size_t offset = size_t(written_.load(std::memory_order_relaxed)) & mask_;
    return {buffer_ + offset, std::min(writable(), capacity() - offset)};
}

void PcmRing::commit(size_t bytes)
{
    written_.store(written_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
}

size_t PcmRing::read(void *data, size_t bytes)
{
    const uint64_t at = read_.load(std::memory_order_relaxed);
    bytes = std::min(bytes, readable());
    const size_t offset = size_t(at) & mask_;
    // Data running past the buffer's end is copied in two parts: of 200 bytes at offset 4000 in a
    // 4096-byte ring, 96 come first, then 104 from the start.
    const size_t first = std::min(bytes, capacity() - offset);
    std::memcpy(data, buffer_ + offset, first);
    std::memcpy(static_cast<unsigned char *>(data) + first, buffer_, bytes - first);
    read_.store(at + bytes, std::memory_order_release);
    return bytes;
}

void PcmRing::truncate(size_t bytes)
{
    const uint64_t at = read_.load(std::memory_order_relaxed);
    bytes = std::min(bytes, readable());
    // This moves the writer's position from the reader's thread, so a commit at the same moment
    // could be lost.
    written_.store(at + bytes, std::memory_order_release);
}

size_t OutputStream::readable(int64_t taken) const
{
    const size_t frame = frameBytes();
    size_t bytes = ring->readable();
    bytes -= bytes % frame;
    const int64_t at = cutAt.load(std::memory_order_acquire);
    if (at >= 0)
        bytes = std::min(bytes, size_t(std::max<int64_t>(at - taken, 0)) * frame);
    return bytes;
}

int64_t OutputStream::applyCut(int64_t taken)
{
    if (!cutAsked.load(std::memory_order_acquire))
        return -1;
    const int64_t at = cutAt.load(std::memory_order_acquire);
    // With 1000 frames taken, a cut at 1200 keeps 200 in the ring and returns 0; one at 800 keeps
    // none and returns 200.
    const size_t frame = frameBytes();
    // What is still in the ring up to the cut stays; what lies beyond goes.
    const int64_t keep = std::max<int64_t>(0, at - taken);
    ring->truncate(size_t(keep) * frame);
    marks.cutFrom(at);
    cutAsked.store(false, std::memory_order_relaxed);
    cutAt.store(-1, std::memory_order_relaxed);
    // Bumped last, so that whoever sees the new count with an acquire load also sees the shortened
    // ring and the cleared request.
    cuts.fetch_add(1, std::memory_order_release);
    wakeDecoder();
    return std::max<int64_t>(0, taken - at);
}

int64_t OutputStream::heardNow() const
{
    const int64_t said = heard.load();
    const int64_t origin = clockOrigin.load();
    if (origin == kClockStopped)
        return said;
    const int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    const int64_t carried = origin + nowUs * rate / 1000000;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    return std::clamp(carried, said, std::max(said, written.load()));
}
