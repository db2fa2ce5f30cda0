/*
 * A byte ring between one writer and one reader, working without locks. write() and read() copy as
 * much as fits or is there, then advance only their own running counter; the difference of the two
 * counters is the fill level.
 */
#include "AudioOutput.h"

#include <algorithm>
#include <cstring>

PcmRing::PcmRing(size_t minimumBytes)
{
    // Doubling keeps the size a power of two, which mask_ needs to replace a modulo: 5000 bytes
    // asked for give 8192 and mask 8191.
    size_t size = 4096;
    while (size < minimumBytes)
        size *= 2;
    buffer_ = std::make_unique<unsigned char[]>(size);
    mask_ = size - 1;
}

size_t PcmRing::readable() const
{
    return size_t(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

size_t PcmRing::writable() const
{
    return capacity() - size_t(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
}

size_t PcmRing::write(const void *data, size_t bytes)
{
    const uint64_t at = written_.load(std::memory_order_relaxed);
    bytes = std::min(bytes, writable());
    const size_t offset = size_t(at) & mask_;
    const size_t first = std::min(bytes, capacity() - offset);
    std::memcpy(buffer_.get() + offset, data, first);
    std::memcpy(buffer_.get(), static_cast<const unsigned char *>(data) + first, bytes - first);
    // Stored after both copies, with release order, so a reader that sees the new count also sees
    // the bytes.
    written_.store(at + bytes, std::memory_order_release);
    return bytes;
}

size_t PcmRing::read(void *data, size_t bytes)
{
    const uint64_t at = read_.load(std::memory_order_relaxed);
    bytes = std::min(bytes, readable());
    const size_t offset = size_t(at) & mask_;
    const size_t first = std::min(bytes, capacity() - offset);
    std::memcpy(data, buffer_.get() + offset, first);
    std::memcpy(static_cast<unsigned char *>(data) + first, buffer_.get(), bytes - first);
    read_.store(at + bytes, std::memory_order_release);
    return bytes;
}
