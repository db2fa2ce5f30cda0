#include "ReadFaults.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::mutex mutex;
std::string faultSuffix; // empty: no fault armed
int faultError = 0;
int64_t faultFrom = 0, faultTo = 0;
std::atomic<bool> armed{false};
std::string countSuffix; // empty: nothing counted
std::vector<ReadCount::Call> counted;
std::atomic<bool> counting{false};

bool endsWith(const std::string &name, const std::string &suffix)
{
    return !suffix.empty() && name.size() >= suffix.size()
        && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Notes the read when it is counted; true when it is to fail.
bool fails(int fd, size_t count, off_t offset, int &error)
{
    if (!armed.load() && !counting.load())
        return false;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    const std::string name(path, size_t(n));
    std::lock_guard lock(mutex);
    if (counting.load() && endsWith(name, countSuffix))
        counted.push_back(ReadCount::Call{int64_t(offset), count});
    if (!armed.load() || !endsWith(name, faultSuffix))
        return false;
    const int64_t from = int64_t(offset), to = from + int64_t(count);
    if (count > 0 && (to <= faultFrom || from >= faultTo))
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
    : ReadFault(suffix, error, 0)
{
}

ReadFault::ReadFault(const std::string &suffix, int error, int64_t from, int64_t to)
{
    std::lock_guard lock(mutex);
    faultSuffix = suffix;
    faultError = error;
    faultFrom = from;
    faultTo = to;
    armed.store(true);
}

ReadFault::~ReadFault()
{
    std::lock_guard lock(mutex);
    armed.store(false);
    faultSuffix.clear();
}

ReadCount::ReadCount(const std::string &suffix)
{
    std::lock_guard lock(mutex);
    countSuffix = suffix;
    counted.clear();
    counting.store(true);
}

ReadCount::~ReadCount()
{
    std::lock_guard lock(mutex);
    counting.store(false);
    countSuffix.clear();
    counted.clear();
}

std::vector<ReadCount::Call> ReadCount::calls() const
{
    std::lock_guard lock(mutex);
    return counted;
}

// Defined in the executable, these come before the C library's.
extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    int error = 0;
    if (fails(fd, count, offset, error)) {
        errno = error;
        return -1;
    }
    return realFunctions().pread(fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    int error = 0;
    if (fails(fd, count, offset, error)) {
        errno = error;
        return -1;
    }
    return realFunctions().pread64(fd, buf, count, offset);
}
