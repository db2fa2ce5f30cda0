/* Bench helper, an LD_PRELOAD shim: every read of a file whose path contains
 * $SLOW_READ_MATCH takes SLOW_READ_MS (default 20) milliseconds longer, as on a
 * slow disk or a network share; with SLOW_OPEN_MS set, so does every open and
 * stat of such a path (a drive spinning up, a hung share). Other files read as
 * usual. With SLOW_READ_LOG set, each slowed read adds "TID BYTES" (the bytes
 * asked for) to that file, to tell how a program reads such a folder. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The next definition of NAME (libc's), of the type of the function it stands in for. */
#define REAL(name) static __typeof__(name) *real; if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* Whether the path is slowed: then it has waited. */
static int slow_path(const char *path, const char *variable, const char *fallback)
{
    const char *match = getenv("SLOW_READ_MATCH"), *ms = getenv(variable);
    if (!ms)
        ms = fallback;
    if (!match || !*match || !ms || !path || !strstr(path, match))
        return 0;
    const long delay = atol(ms);
    struct timespec t = {delay / 1000, (delay % 1000) * 1000000L};
    nanosleep(&t, NULL);
    return 1;
}

static void log_read(size_t count)
{
    const char *log = getenv("SLOW_READ_LOG");
    if (!log || !*log)
        return;
    char line[64];
    const int n = snprintf(line, sizeof line, "%d %zu\n", gettid(), count);
    /* Opened past this shim's own open; one O_APPEND write a line, so that
     * the threads' lines do not mix. */
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) < 0) { /* a line lost is a figure short, nothing more */ }
        close(fd);
    }
}

static void slow_down(int fd, size_t count)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
        path[n] = 0;
        if (slow_path(path, "SLOW_READ_MS", "20"))
            log_read(count);
    }
}

ssize_t read(int fd, void *buf, size_t count) { REAL(read); slow_down(fd, count); return real(fd, buf, count); }
ssize_t pread(int fd, void *buf, size_t count, off_t offset) { REAL(pread); slow_down(fd, count); return real(fd, buf, count, offset); }
ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) { REAL(pread64); slow_down(fd, count); return real(fd, buf, count, offset); }
int stat(const char *path, struct stat *buf) { REAL(stat); slow_path(path, "SLOW_OPEN_MS", NULL); return real(path, buf); }

static mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN(name)                                              \
    int name(const char *path, int flags, ...)                 \
    {                                                           \
        REAL(name);                                             \
        va_list args;                                           \
        va_start(args, flags);                                  \
        const mode_t mode = mode_of(flags, args);               \
        va_end(args);                                           \
        slow_path(path, "SLOW_OPEN_MS", NULL);                  \
        return real(path, flags, mode);                         \
    }
OPEN(open)
OPEN(open64)
