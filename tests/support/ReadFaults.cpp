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

// The C library's own functions, looked up before main while one thread runs:
// looked up on first use, on some library's thread, dlsym can deadlock with a
// sanitizer that holds its own locks while it unwinds a stack.
struct RealFunctions {
    ssize_t (*pread)(int, void *, size_t, off_t) = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    ssize_t (*pread64)(int, void *, size_t, off_t) = next<ssize_t (*)(int, void *, size_t, off_t)>("pread64");
};
const RealFunctions &realFunctions()
{
    static const RealFunctions functions;
    return functions;
}
[[maybe_unused]] const RealFunctions &lookedUpEarly = realFunctions();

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
    int error = 0;
    if (fails(fd, error)) {
        errno = error;
        return -1;
    }
    return realFunctions().pread(fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    int error = 0;
    if (fails(fd, error)) {
        errno = error;
        return -1;
    }
    return realFunctions().pread64(fd, buf, count, offset);
}
