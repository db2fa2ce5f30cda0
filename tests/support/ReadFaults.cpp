#include "ReadFaults.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::mutex mutex;
std::string faultSuffix; // empty: no fault armed
int faultError = 0;
std::atomic<bool> armed{false};

bool fails(int fd, int &error)
{
    if (!armed.load())
        return false;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    const std::string name(path, size_t(n));
    std::lock_guard lock(mutex);
    if (faultSuffix.empty() || name.size() < faultSuffix.size()
        || name.compare(name.size() - faultSuffix.size(), faultSuffix.size(), faultSuffix) != 0)
        return false;
    error = faultError;
    return true;
}

template <typename Real> Real next(const char *name)
{
    return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

} // namespace

ReadFault::ReadFault(const std::string &suffix, int error)
{
    std::lock_guard lock(mutex);
    faultSuffix = suffix;
    faultError = error;
    armed.store(true);
}

ReadFault::~ReadFault()
{
    std::lock_guard lock(mutex);
    armed.store(false);
    faultSuffix.clear();
}

// Defined in the executable, these come before the C library's.
extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    using Real = ssize_t (*)(int, void *, size_t, off_t);
    static const Real real = next<Real>("pread");
    int error = 0;
    if (fails(fd, error)) {
        errno = error;
        return -1;
    }
    return real(fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    using Real = ssize_t (*)(int, void *, size_t, off_t);
    static const Real real = next<Real>("pread64");
    int error = 0;
    if (fails(fd, error)) {
        errno = error;
        return -1;
    }
    return real(fd, buf, count, offset);
}
