#include "AudioOutput.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

PcmRing::PcmRing(size_t minimumBytes)
{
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
    const size_t first = std::min(bytes, capacity() - offset);
    std::memcpy(data, buffer_ + offset, first);
    std::memcpy(static_cast<unsigned char *>(data) + first, buffer_, bytes - first);
    read_.store(at + bytes, std::memory_order_release);
    return bytes;
}
