#include "DiskWatch.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex mutex;
std::condition_variable released;
std::string watched; // empty: nothing watched
std::atomic<bool> watching{false}; // whether `watched` is set, read without the lock
bool holding = false;
int waitingNow = 0;
int closesSeen = 0;
std::map<std::thread::id, int> callsByThread;

// Counts a call on a path under the watched folder, and holds it while asked to.
void seen(const char *path, bool close = false)
{
    std::unique_lock lock(mutex);
    if (watched.empty() || !path || std::string(path).compare(0, watched.size(), watched) != 0)
        return;
    ++callsByThread[std::this_thread::get_id()];
    closesSeen += close ? 1 : 0;
    ++waitingNow;
    released.wait(lock, [] { return !holding; });
    --waitingNow;
}

// ThreadSanitizer, linked into the executable, keeps track of descriptors in
// its own close, which this file's close stands in front of: it is called in
// place of the C library's when it is there.
extern "C" int __interceptor_close(int) __attribute__((weak));

template <typename Real> Real next(const char *name) { return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name)); }

// The C library's own functions, looked up before main while one thread runs:
// looked up on first use, on some library's thread, dlsym can deadlock with a
// sanitizer that holds its own locks while it unwinds a stack.
struct RealFunctions {
    int (*open)(const char *, int, ...) = next<int (*)(const char *, int, ...)>("open");
    int (*open64)(const char *, int, ...) = next<int (*)(const char *, int, ...)>("open64");
    int (*stat)(const char *, struct stat *) = next<int (*)(const char *, struct stat *)>("stat");
    int (*stat64)(const char *, struct stat64 *) = next<int (*)(const char *, struct stat64 *)>("stat64");
    int (*close)(int) = __interceptor_close ? &__interceptor_close : next<int (*)(int)>("close");
};
const RealFunctions &realFunctions()
{
    static const RealFunctions functions;
    return functions;
}
[[maybe_unused]] const RealFunctions &lookedUpEarly = realFunctions();

mode_t modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

DiskWatch::DiskWatch(const std::string &folder)
{
    std::lock_guard lock(mutex);
    watched = folder;
    watching.store(!folder.empty());
    callsByThread.clear();
    closesSeen = 0;
}

DiskWatch::~DiskWatch()
{
    {
        std::lock_guard lock(mutex);
        watched.clear();
        watching.store(false);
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

int DiskWatch::closes() const
{
    std::lock_guard lock(mutex);
    return closesSeen;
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
    seen(path);
    return realFunctions().open(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    seen(path);
    return realFunctions().open64(path, flags, mode);
}

extern "C" int stat(const char *path, struct stat *buf)
{
    seen(path);
    return realFunctions().stat(path, buf);
}

extern "C" int stat64(const char *path, struct stat64 *buf)
{
    seen(path);
    return realFunctions().stat64(path, buf);
}

extern "C" int close(int fd)
{
    if (watching.load()) {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            seen(path, true);
        }
    }
    return realFunctions().close(fd);
}
