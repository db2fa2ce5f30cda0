#include "DiskWatch.h"

#include <condition_variable>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace {

std::mutex mutex;
std::condition_variable released;
std::string watched; // empty: nothing watched
bool holding = false;
int waitingNow = 0;
std::map<std::thread::id, int> callsByThread;

// Counts a call on a path under the watched folder, and holds it while asked to.
void seen(const char *path)
{
    std::unique_lock lock(mutex);
    if (watched.empty() || !path || std::string(path).compare(0, watched.size(), watched) != 0)
        return;
    ++callsByThread[std::this_thread::get_id()];
    ++waitingNow;
    released.wait(lock, [] { return !holding; });
    --waitingNow;
}

template <typename Real> Real next(const char *name) { return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name)); }

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

DiskWatch::DiskWatch(const std::string &folder)
{
    std::lock_guard lock(mutex);
    watched = folder;
    callsByThread.clear();
}

DiskWatch::~DiskWatch()
{
    {
        std::lock_guard lock(mutex);
        watched.clear();
        holding = false;
    }
    released.notify_all();
}

int DiskWatch::calls() const
{
    std::lock_guard lock(mutex);
    int total = 0;
    for (const auto &[thread, n] : callsByThread)
        total += n;
    return total;
}

int DiskWatch::callsFrom(std::thread::id thread) const
{
    std::lock_guard lock(mutex);
    const auto found = callsByThread.find(thread);
    return found == callsByThread.end() ? 0 : found->second;
}

void DiskWatch::hold()
{
    std::lock_guard lock(mutex);
    holding = true;
}

void DiskWatch::release()
{
    {
        std::lock_guard lock(mutex);
        holding = false;
    }
    released.notify_all();
}

int DiskWatch::waiting() const
{
    std::lock_guard lock(mutex);
    return waitingNow;
}

// Defined in the executable, these come before the C library's.
extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    using Real = int (*)(const char *, int, ...);
    static const Real real = next<Real>("open");
    seen(path);
    return real(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    using Real = int (*)(const char *, int, ...);
    static const Real real = next<Real>("open64");
    seen(path);
    return real(path, flags, mode);
}

extern "C" int stat(const char *path, struct stat *buf)
{
    using Real = int (*)(const char *, struct stat *);
    static const Real real = next<Real>("stat");
    seen(path);
    return real(path, buf);
}

extern "C" int stat64(const char *path, struct stat64 *buf)
{
    using Real = int (*)(const char *, struct stat64 *);
    static const Real real = next<Real>("stat64");
    seen(path);
    return real(path, buf);
}
