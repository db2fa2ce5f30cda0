#pragma once
// The components under test read files by path; an in-memory file reached as
// /proc/self/fd/N gives them one without touching the disk on every run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class MemoryFile {
public:
    explicit MemoryFile(const char *name)
        : fd_(::memfd_create(name, MFD_CLOEXEC))
    {
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    // Replaces the whole content.
    void set(const uint8_t *data, size_t size)
    {
        if (::ftruncate(fd_, 0) != 0 || (size && ::pwrite(fd_, data, size, 0) != ssize_t(size))) {
            std::perror("memory file");
            std::abort();
        }
    }
    const std::string &path() const { return path_; }

private:
    int fd_;
    std::string path_;
};
