/* Measuring helper for bench/desktop-cpu. One program, a few small jobs:
 *
 *   desktop_cpu_probe snapshot PID...
 *       one line per process, "proc PID WALL_NS TICKS" (utime + stime in clock
 *       ticks, dead threads included), then one per thread,
 *       "task PID TID RUN_NS VOLUNTARY NAME" (the name may hold spaces): on-CPU nanoseconds (first field of
 *       schedstat) and voluntary context switches. All read at one moment.
 *   desktop_cpu_probe call BUS_NAME METHOD
 *       calls org.mpris.MediaPlayer2.Player.METHOD on BUS_NAME over the user's
 *       bus and waits for the answer; prints the wall time (ns) at which the
 *       call was handed to the bus, taken once the connection is up, so that
 *       the start of a client is not part of the figure.
 *   desktop_cpu_probe record RAW EVENTS
 *       reads s16le stereo 44.1 kHz from stdin (parec of a monitor) into RAW,
 *       and notes in RAW.reads when each read arrived: the recording's clock.
 *       Appends "sound NS" / "silence NS" to EVENTS as the sound starts and
 *       stops (100 ms without a loud sample), so that a caller can wait for
 *       them, and "end NS" at the end of input.
 *   desktop_cpu_probe first-sound RAW FROM_NS TO_NS
 *       ms from FROM_NS to the first loud sample in [FROM_NS, TO_NS), or "-".
 *   desktop_cpu_probe silence-after RAW FROM_NS TO_NS
 *       ms from FROM_NS to the start of the first silence (100 ms without a
 *       loud sample) before TO_NS; "-" when nothing sounded in the 50 ms
 *       before FROM_NS or no such silence came.
 *
 * Times are wall-clock ns (CLOCK_REALTIME), as bash's $EPOCHREALTIME gives them. A sample's time is when its read arrived.
 * "Loud" is a sample above 300 (about -40 dBFS), as bench/probe.cpp's gaps. */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { Rate = 44100, Loud = 300, QuietFrames = Rate / 10 };

static long long wall_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int read_small(const char *path, char *buf, size_t size)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return n > 0;
}

static long long field_after(const char *text, const char *key)
{
    const char *p = strstr(text, key);
    return p ? atoll(p + strlen(key)) : -1;
}

static void snapshot_one(int pid, long long at)
{
    char path[512], buf[8192];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (!read_small(path, buf, sizeof buf)) {
        printf("proc %d %lld -\n", pid, at);
        return;
    }
    /* utime and stime: fields 14 and 15, the 12th and 13th after the name. */
    const char *p = strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (p)
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    printf("proc %d %lld %llu\n", pid, at, utime + stime);

    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *dir = opendir(path);
    if (!dir)
        return;
    struct dirent *e;
    while ((e = readdir(dir))) {
        if (e->d_name[0] == '.')
            continue;
        char sched[256], status[4096], name[64];
        snprintf(path, sizeof path, "/proc/%d/task/%s/schedstat", pid, e->d_name);
        if (!read_small(path, sched, sizeof sched))
            continue; /* the thread ended meanwhile */
        snprintf(path, sizeof path, "/proc/%d/task/%s/status", pid, e->d_name);
        if (!read_small(path, status, sizeof status))
            continue;
        snprintf(path, sizeof path, "/proc/%d/task/%s/comm", pid, e->d_name);
        if (!read_small(path, name, sizeof name))
            strcpy(name, "?");
        name[strcspn(name, "\n")] = 0;
        printf("task %d %s %lld %lld %s\n", pid, e->d_name, atoll(sched),
               field_after(status, "\nvoluntary_ctxt_switches:"), name);
    }
    closedir(dir);
}

static int snapshot(int count, char **pids)
{
    const long long at = wall_ns();
    for (int i = 0; i < count; ++i)
        snapshot_one(atoi(pids[i]), at);
    return 0;
}

static int call(const char *name, const char *method)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *bus = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (!bus) {
        fprintf(stderr, "desktop_cpu_probe call: %s\n", error.message);
        return 2;
    }
    DBusMessage *message = dbus_message_new_method_call(name, "/org/mpris/MediaPlayer2",
                                                        "org.mpris.MediaPlayer2.Player", method);
    const long long at = wall_ns();
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus, message, 5000, &error);
    if (!reply) {
        fprintf(stderr, "desktop_cpu_probe call %s: %s\n", method, error.message);
        return 1;
    }
    printf("%lld\n", at);
    dbus_message_unref(reply);
    dbus_message_unref(message);
    return 0;
}

static int record(const char *raw, const char *events)
{
    char reads_path[4096];
    snprintf(reads_path, sizeof reads_path, "%s.reads", raw);
    FILE *out = fopen(raw, "wb");
    FILE *reads = fopen(reads_path, "w");
    FILE *ev = fopen(events, "a");
    if (!out || !reads || !ev) {
        perror("desktop_cpu_probe record");
        return 2;
    }
    setvbuf(ev, NULL, _IOLBF, 0);
    static short buf[8192];
    long long frames = 0, last_loud = -1;
    int sounding = 0;
    size_t pending = 0; /* bytes of a frame split across reads */
    ssize_t n;
    while ((n = read(0, (char *)buf + pending, sizeof buf - pending)) > 0) {
        const long long arrived = wall_ns();
        fwrite((char *)buf + pending, 1, (size_t)n, out);
        const size_t bytes = pending + (size_t)n;
        const size_t whole = bytes / 4;
        for (size_t f = 0; f < whole; ++f) {
            if (abs(buf[2 * f]) > Loud || abs(buf[2 * f + 1]) > Loud) {
                if (!sounding)
                    fprintf(ev, "sound %lld\n", arrived);
                sounding = 1;
                last_loud = frames + (long long)f;
            }
        }
        frames += (long long)whole;
        if (whole > 0)
            fprintf(reads, "%lld %lld\n", frames, arrived);
        if (sounding && frames - last_loud > QuietFrames) {
            fprintf(ev, "silence %lld\n", arrived);
            sounding = 0;
        }
        pending = bytes % 4;
        memmove(buf, (char *)buf + whole * 4, pending);
    }
    fclose(out);
    fclose(reads);
    fprintf(ev, "end %lld\n", wall_ns());
    fclose(ev);
    return 0;
}

/* A recording: its frames, and for each frame the wall time at which the read
 * holding it arrived. The server mixes in blocks of a few ms and the monitor
 * hands each block over as it is mixed, so that is when the sample "sounded". */
typedef struct {
    short *s;
    long long frames;
    long long *at;
} Recording;

static int load(const char *raw, Recording *r)
{
    FILE *f = fopen(raw, "rb");
    char reads_path[4096];
    snprintf(reads_path, sizeof reads_path, "%s.reads", raw);
    FILE *g = fopen(reads_path, "r");
    if (!f || !g)
        return 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    r->s = malloc((size_t)size + 4);
    r->frames = (long long)fread(r->s, 1, (size_t)size, f) / 4;
    fclose(f);
    r->at = malloc((size_t)(r->frames + 1) * sizeof *r->at);
    long long done = 0, end, ns = 0;
    while (fscanf(g, "%lld %lld", &end, &ns) == 2)
        for (; done < end && done < r->frames; ++done)
            r->at[done] = ns;
    for (; done < r->frames; ++done)
        r->at[done] = ns;
    fclose(g);
    return 1;
}

/* The first frame that arrived at or after ns. */
static long long frame_at(const Recording *r, long long ns)
{
    long long lo = 0, hi = r->frames;
    while (lo < hi) {
        const long long mid = (lo + hi) / 2;
        if (r->at[mid] < ns)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static int loud(const Recording *r, long long f)
{
    return abs(r->s[2 * f]) > Loud || abs(r->s[2 * f + 1]) > Loud;
}

static int first_sound(const char *raw, long long from, long long to)
{
    Recording r;
    if (!load(raw, &r))
        return 2;
    for (long long f = frame_at(&r, from), b = frame_at(&r, to); f < b; ++f) {
        if (loud(&r, f)) {
            printf("%.1f\n", (r.at[f] - from) / 1e6);
            return 0;
        }
    }
    printf("-\n");
    return 1;
}

static int silence_after(const char *raw, long long from, long long to)
{
    Recording r;
    if (!load(raw, &r))
        return 2;
    const long long before = frame_at(&r, from - 50000000LL), a = frame_at(&r, from), b = frame_at(&r, to);
    /* Sounding at the command: a loud sample among the 50 ms before it. */
    int was_sounding = 0;
    for (long long f = before; f < a && !was_sounding; ++f)
        was_sounding = loud(&r, f);
    /* Then the first 100 ms without a loud sample: where it starts. */
    long long quiet = 0;
    for (long long f = before; was_sounding && f < b; ++f) {
        quiet = loud(&r, f) ? 0 : quiet + 1;
        if (quiet == QuietFrames) {
            printf("%.1f\n", (r.at[f + 1 - QuietFrames] - from) / 1e6);
            return 0;
        }
    }
    printf("-\n");
    return 1;
}

int main(int argc, char **argv)
{
    const char *cmd = argc > 1 ? argv[1] : "";
    if (!strcmp(cmd, "snapshot") && argc > 2)
        return snapshot(argc - 2, argv + 2);
    if (!strcmp(cmd, "call") && argc == 4)
        return call(argv[2], argv[3]);
    if (!strcmp(cmd, "record") && argc == 4)
        return record(argv[2], argv[3]);
    if (!strcmp(cmd, "first-sound") && argc == 5)
        return first_sound(argv[2], atoll(argv[3]), atoll(argv[4]));
    if (!strcmp(cmd, "silence-after") && argc == 5)
        return silence_after(argv[2], atoll(argv[3]), atoll(argv[4]));
    fprintf(stderr, "usage: see the head of desktop_cpu_probe.c\n");
    return 2;
}
