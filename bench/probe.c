/* The benches' measuring helper (bench/lib.sh builds it). One program, small jobs:
 *
 * On the X display:
 *   launch NAME TIMEOUT_MS -- CMD...   starts CMD, waits for a viewable window whose title
 *                                      holds NAME; prints "MS PID" ("- PID" on a timeout)
 *   geometry NAME W H TIMEOUT_MS       waits until that window is W x H; prints its id or "-"
 *   click X Y COUNT                    COUNT left clicks (XTest); prints the wall ns of the last press
 *   enter-save FILE PID                presses Return; prints "SAVED_MS ENDED_MS": FILE replaced, PID gone
 *   keyframe WINDOW KEYSYM QUIET_MS    a key, then "FIRST_MS LAST_MS" to the window's first and last
 *                                      damage (a repaint ends after QUIET_MS without one)
 * On processes and the bus:
 *   snapshot PID...                    at one moment: "proc PID WALL_NS TICKS" (utime+stime, ended
 *                                      threads included), then "task PID TID RUN_NS VOLUNTARY NAME" a
 *                                      thread (schedstat's on-CPU ns, voluntary context switches)
 *   call BUS_NAME METHOD               org.mpris.MediaPlayer2.Player.METHOD over a connection already
 *                                      up; prints the wall ns at which the call went to the bus
 * On recordings (s16le stereo from parec; "loud" is a sample above 300, about -40 dBFS):
 *   record RAW EVENTS                  stdin into RAW, with RAW.reads: when each read arrived (the
 *                                      recording's clock); appends "sound NS", "silence NS" (100 ms
 *                                      without a loud sample) and "end NS" to EVENTS
 *   first-sound RAW FROM_NS TO_NS      ms from FROM_NS to the first loud sample before TO_NS, or "-"
 *   silence-after RAW FROM_NS TO_NS    ms from FROM_NS to the silence that follows a sound, or "-"
 *   gaps RAW RATE                      "LONGEST_MS COUNT" of silences (2 ms or more) inside the sound
 *   silences RAW RATE                  "AT_MS LEN_MS" a silence (2 ms or more) inside the sound, AT_MS
 *                                      the sound heard before it; then "heard MS", all of it
 *   join RAW RATE LEN_A LEN_B          tone A then tone B (one sine cut in two): "SILENCE_MS
 *                                      JUMP_AT_JOIN JUMP_INSIDE RATIO HEARD_A_MS"; exit 3 while B is
 *                                      not all recorded yet
 * Wall times are CLOCK_REALTIME ns, as bash's $EPOCHREALTIME. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { Loud = 300, QuietFrames = 44100 / 10 };

static long long wall_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static double mono_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void nap_ms(double ms) { usleep((useconds_t)(ms * 1000)); }

/* ---------------------------------------------------------------- X */

static int ignore_errors(Display *d, XErrorEvent *e) { (void)d; (void)e; return 0; }

static Display *open_display(void)
{
    Display *d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "probe: cannot open the display\n");
        exit(2);
    }
    XSetErrorHandler(ignore_errors);
    return d;
}

static int title_holds(Display *d, Window w, const char *name)
{
    Atom type, net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    int format, found = 0;
    unsigned long n, after;
    unsigned char *data = NULL;
    char *plain = NULL;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data)
        found = strstr((char *)data, name) != NULL;
    if (data)
        XFree(data);
    if (!found && XFetchName(d, w, &plain) && plain) {
        found = strstr(plain, name) != NULL;
        XFree(plain);
    }
    return found;
}

/* The first viewable window below w whose title holds name, or 0. */
static Window find_viewable(Display *d, Window w, const char *name)
{
    XWindowAttributes a;
    const Window top = DefaultRootWindow(d);
    if (!XGetWindowAttributes(d, w, &a) || (w != top && a.map_state != IsViewable))
        return 0;
    if (w != top && title_holds(d, w, name))
        return w;
    Window root, parent, *children = NULL, found = 0;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = find_viewable(d, children[i], name);
    if (children)
        XFree(children);
    return found;
}

static int launch(const char *name, double timeout, char **argv)
{
    Display *d = open_display();
    const double start = mono_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execvp(argv[0], argv);
        _exit(127);
    }
    for (; mono_ms() - start < timeout; nap_ms(2))
        if (find_viewable(d, DefaultRootWindow(d), name)) {
            printf("%.1f %d\n", mono_ms() - start, pid);
            return 0;
        }
    printf("- %d\n", pid);
    return 1;
}

static int geometry(const char *name, int w, int h, double timeout)
{
    Display *d = open_display();
    for (const double start = mono_ms(); mono_ms() - start < timeout; nap_ms(5)) {
        XWindowAttributes a;
        const Window win = find_viewable(d, DefaultRootWindow(d), name);
        if (win && XGetWindowAttributes(d, win, &a) && a.width == w && a.height == h) {
            printf("%lu\n", win);
            return 0;
        }
    }
    printf("-\n");
    return 1;
}

static void press(Display *d, unsigned int button)
{
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    XSync(d, False);
}

static int click(int x, int y, int count)
{
    Display *d = open_display();
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    nap_ms(50);
    if (count > 1) {
        press(d, 1);
        nap_ms(60);
    }
    const long long at = wall_ns();
    press(d, 1);
    printf("%lld\n", at);
    return 0;
}

static void key(Display *d, const char *keysym)
{
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
}

static int gone(int pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 1;
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *close = strrchr(buf, ')');
    return close && close[2] == 'Z'; /* a zombie has ended too */
}

static int enter_save(const char *file, int pid)
{
    struct stat before = {0}, now;
    stat(file, &before);
    Display *d = open_display();
    const double start = mono_ms();
    key(d, "Return");
    double saved = -1, ended = -1;
    for (; mono_ms() - start < 30000 && (saved < 0 || ended < 0); nap_ms(0.5)) {
        if (saved < 0 && stat(file, &now) == 0 && now.st_ino != before.st_ino)
            saved = mono_ms() - start;
        if (ended < 0 && gone(pid))
            ended = mono_ms() - start;
    }
    printf(saved < 0 ? "- " : "%f ", saved);
    printf(ended < 0 ? "-\n" : "%f\n", ended);
    return saved < 0;
}

/* Waits for damage to the window: the time of the first, or with quiet > 0,
 * of the last before quiet ms without any; -1 when none came within limit ms. */
static double damage_at(Display *d, Damage damage, int event, double quiet, double limit)
{
    double last = -1, since = mono_ms();
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == event + XDamageNotify) {
                XDamageSubtract(d, damage, None, None);
                last = since = mono_ms();
                if (quiet <= 0)
                    return last;
            }
        }
        if (mono_ms() - since >= (quiet > 0 ? quiet : limit))
            return last;
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 1);
    }
}

static int keyframe(Window w, const char *keysym, double quiet)
{
    Display *d = open_display();
    int event, error;
    if (!XDamageQueryExtension(d, &event, &error)) {
        fprintf(stderr, "probe: no DAMAGE extension\n");
        return 2;
    }
    const Damage damage = XDamageCreate(d, w, XDamageReportNonEmpty);
    XSync(d, False);
    XDamageSubtract(d, damage, None, None);
    damage_at(d, damage, event, 200, 0); /* whatever was pending before the key */
    const double start = mono_ms();
    key(d, keysym);
    const double first = damage_at(d, damage, event, 0, 10000);
    if (first < 0) {
        printf("- -\n");
        return 1;
    }
    const double last = damage_at(d, damage, event, quiet, 0);
    printf("%.1f %.1f\n", first - start, (last < 0 ? first : last) - start);
    return 0;
}

/* ---------------------------------------------------------------- processes and the bus */

static int read_small(const char *path, char *buf, size_t size)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    const size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return n > 0;
}

static int snapshot(int count, char **pids)
{
    const long long at = wall_ns();
    for (int i = 0; i < count; ++i) {
        const int pid = atoi(pids[i]);
        char path[512], buf[8192];
        unsigned long long utime = 0, stime = 0;
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        if (!read_small(path, buf, sizeof buf)) {
            printf("proc %d %lld -\n", pid, at);
            continue;
        }
        const char *p = strrchr(buf, ')'); /* fields 14 and 15: after the name, the 12th and 13th */
        if (p)
            sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
        printf("proc %d %lld %llu\n", pid, at, utime + stime);
        snprintf(path, sizeof path, "/proc/%d/task", pid);
        DIR *dir = opendir(path);
        for (struct dirent *e; dir && (e = readdir(dir));) {
            char sched[256], status[4096], name[64];
            const char *vol;
            if (e->d_name[0] == '.')
                continue;
            snprintf(path, sizeof path, "/proc/%d/task/%s/schedstat", pid, e->d_name);
            if (!read_small(path, sched, sizeof sched))
                continue; /* the thread ended meanwhile */
            snprintf(path, sizeof path, "/proc/%d/task/%s/status", pid, e->d_name);
            if (!read_small(path, status, sizeof status) || !(vol = strstr(status, "\nvoluntary_ctxt_switches:")))
                continue;
            snprintf(path, sizeof path, "/proc/%d/task/%s/comm", pid, e->d_name);
            if (!read_small(path, name, sizeof name))
                strcpy(name, "?");
            name[strcspn(name, "\n")] = 0;
            printf("task %d %s %lld %lld %s\n", pid, e->d_name, atoll(sched), atoll(vol + 25), name);
        }
        if (dir)
            closedir(dir);
    }
    return 0;
}

static int call(const char *name, const char *method)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *bus = dbus_bus_get(DBUS_BUS_SESSION, &error);
    DBusMessage *message = dbus_message_new_method_call(name, "/org/mpris/MediaPlayer2",
                                                        "org.mpris.MediaPlayer2.Player", method);
    const long long at = wall_ns();
    if (!bus || !dbus_connection_send_with_reply_and_block(bus, message, 5000, &error)) {
        fprintf(stderr, "probe call %s: %s\n", method, error.message);
        return 1;
    }
    printf("%lld\n", at);
    return 0;
}

/* ---------------------------------------------------------------- recordings */

static short *s;          /* interleaved left, right */
static long long frames;  /* in the recording */
static long long *at;     /* per frame: when the read holding it arrived (with RAW.reads) */

static int loudness(long long f)
{
    const int l = abs(s[2 * f]), r = abs(s[2 * f + 1]);
    return l > r ? l : r;
}

static int loud(long long f) { return loudness(f) > Loud; }

static int load(const char *raw, int with_times)
{
    FILE *f = fopen(raw, "rb");
    if (!f)
        return 0;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    s = malloc((size_t)size + 4);
    frames = (long long)fread(s, 1, (size_t)size, f) / 4; /* a frame still being written is left out */
    fclose(f);
    if (!with_times)
        return 1;
    char path[4096];
    snprintf(path, sizeof path, "%s.reads", raw);
    FILE *g = fopen(path, "r");
    if (!g)
        return 0;
    at = malloc((size_t)(frames + 1) * sizeof *at);
    long long done = 0, end, ns = 0;
    while (fscanf(g, "%lld %lld", &end, &ns) == 2)
        for (; done < end && done < frames; ++done)
            at[done] = ns;
    for (; done < frames; ++done)
        at[done] = ns;
    fclose(g);
    return 1;
}

static int record(const char *raw, const char *events)
{
    char path[4096];
    snprintf(path, sizeof path, "%s.reads", raw);
    FILE *out = fopen(raw, "wb"), *reads = fopen(path, "w"), *ev = fopen(events, "a");
    if (!out || !reads || !ev) {
        perror("probe record");
        return 2;
    }
    setvbuf(ev, NULL, _IOLBF, 0);
    setvbuf(reads, NULL, _IOLBF, 0);
    static short buf[8192];
    long long done = 0, last_loud = -1;
    size_t pending = 0; /* bytes of a frame split across reads */
    int sounding = 0;
    ssize_t n;
    s = buf;
    while ((n = read(0, (char *)buf + pending, sizeof buf - pending)) > 0) {
        const long long arrived = wall_ns();
        fwrite((char *)buf + pending, 1, (size_t)n, out);
        fflush(out);
        const size_t bytes = pending + (size_t)n, whole = bytes / 4;
        for (size_t f = 0; f < whole; ++f)
            if (loud((long long)f)) {
                if (!sounding)
                    fprintf(ev, "sound %lld\n", arrived);
                sounding = 1;
                last_loud = done + (long long)f;
            }
        done += (long long)whole;
        if (whole > 0)
            fprintf(reads, "%lld %lld\n", done, arrived);
        if (sounding && done - last_loud > QuietFrames) {
            fprintf(ev, "silence %lld\n", arrived);
            sounding = 0;
        }
        pending = bytes % 4;
        memmove(buf, (char *)buf + whole * 4, pending);
    }
    fprintf(ev, "end %lld\n", wall_ns());
    return 0;
}

/* The first frame that arrived at or after ns. */
static long long frame_at(long long ns)
{
    long long lo = 0, hi = frames;
    while (lo < hi) {
        const long long mid = (lo + hi) / 2;
        if (at[mid] < ns)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static int first_sound(long long from, long long to)
{
    for (long long f = frame_at(from), b = frame_at(to); f < b; ++f)
        if (loud(f)) {
            printf("%.1f\n", (at[f] - from) / 1e6);
            return 0;
        }
    printf("-\n");
    return 1;
}

static int silence_after(long long from, long long to)
{
    const long long before = frame_at(from - 50000000LL), a = frame_at(from), b = frame_at(to);
    int was_sounding = 0; /* a loud sample in the 50 ms before the command */
    for (long long f = before; f < a && !was_sounding; ++f)
        was_sounding = loud(f);
    for (long long f = before, quiet = 0; was_sounding && f < b; ++f) {
        quiet = loud(f) ? 0 : quiet + 1;
        if (quiet == QuietFrames) {
            printf("%.1f\n", (at[f + 1 - QuietFrames] - from) / 1e6);
            return 0;
        }
    }
    printf("-\n");
    return 1;
}

/* Where the sound begins and ends in the recording: [*first, *last). */
static void soundSpan(long long *first, long long *last)
{
    *first = 0, *last = frames;
    while (*first < frames && !loud(*first))
        ++*first;
    while (*last > *first && !loud(*last - 1))
        --*last;
}

static int gaps(int rate)
{
    long long first, last, run = 0, longest = 0, count = 0;
    soundSpan(&first, &last);
    /* A tone crosses zero far more often than every 2 ms. */
    for (long long f = first; f < last; ++f)
        if (!loud(f))
            ++run;
        else {
            if (run >= rate * 2 / 1000)
                ++count, longest = run > longest ? run : longest;
            run = 0;
        }
    printf("%.1f %lld %.2f\n", longest * 1000.0 / rate, count, (last - first) * 1.0 / rate);
    return 0;
}

/* Each silence inside the sound, where it falls in what was heard: for a
 * list of tracks, the sound heard before a silence says which track it broke
 * into, or which join it sits at, however late the tracks came. */
static int silences(int rate)
{
    long long first, last, run = 0, sound = 0;
    soundSpan(&first, &last);
    for (long long f = first; f < last; ++f)
        if (!loud(f))
            ++run;
        else {
            if (run >= rate * 2 / 1000)
                printf("%.1f %.1f\n", sound * 1000.0 / rate, run * 1000.0 / rate);
            else
                sound += run;
            run = 0;
            ++sound;
        }
    printf("heard %.1f\n", sound * 1000.0 / rate);
    return 0;
}

/* The step into frame i, the larger channel's. */
static int jump(long long i)
{
    const int l = abs(s[2 * i] - s[2 * i - 2]), r = abs(s[2 * i + 1] - s[2 * i - 1]);
    return l > r ? l : r;
}

static int largest_jump(long long from, long long to)
{
    int most = 0;
    for (long long i = from < 1 ? 1 : from; i < to && i < frames; ++i)
        most = jump(i) > most ? jump(i) : most;
    return most;
}

static int join(double rate, long long len_a, long long len_b)
{
    /* The tones' amplitude: the 99th percentile of the loud frames' peaks (a
     * sine spends 1% of its time above 0.9999 of it); near zero is under 3%. */
    static long long histogram[32769];
    long long loud_frames = 0, above = 0;
    int amp = 0;
    for (long long i = 0; i < frames; ++i)
        if (loudness(i) > 256)
            ++histogram[loudness(i)], ++loud_frames;
    for (int v = 32768; v > 256 && loud_frames >= 1000 && !amp; --v)
        if ((above += histogram[v]) >= loud_frames / 100)
            amp = v;
    if (!amp)
        return 3; /* no tone yet */
    const int quiet_below = amp * 3 / 100;
#define QUIET(i) (loudness(i) < quiet_below)
    const long long ms50 = (long long)(rate * 0.05), ms100 = (long long)(rate * 0.1);
    long long start = 0, join_at = -1, join_end = -1;
    while (start < frames && QUIET(start))
        ++start;
    /* A sine crosses zero in one near-zero frame, so two in a row are silence. */
    const long long expected = start + len_a, late = expected + ms50 / 5;
    for (long long i = start; i + 1 < frames && i < late && join_at < 0; ++i) {
        if (!QUIET(i) || !QUIET(i + 1))
            continue;
        for (join_end = i; join_end < frames && QUIET(join_end);)
            ++join_end;
        if (join_end == frames)
            return 3; /* still silent: B has not begun */
        join_at = i;
    }
    if (join_at < 0) {
        if (frames < late)
            return 3;
        join_at = join_end = expected; /* no silence: the tones meet where A ends */
    }
    if (join_at - start < len_a / 2) {
        fprintf(stderr, "probe join: %.1f ms of silence %.1f ms into tone A\n",
                (join_end - join_at) * 1000.0 / rate, (join_at - start) * 1000.0 / rate);
        return 1;
    }
    if (frames < join_end + len_b)
        return 3;
    const int at_join = largest_jump(join_at - ms50, join_end + ms50);
    const int in_a = largest_jump(start + ms100, join_at - ms100);
    const int in_b = largest_jump(join_end + ms100, join_end + len_b - ms100);
    const int inside = in_a > in_b ? in_a : in_b;
    printf("%.2f %d %d %.2f %.1f\n", (join_end - join_at) * 1000.0 / rate, at_join, inside,
           inside > 0 ? (double)at_join / inside : 0.0, (join_at - start) * 1000.0 / rate);
    return 0;
}

int main(int argc, char **argv)
{
    const char *cmd = argc > 1 ? argv[1] : "";
#define IS(name, args) (!strcmp(cmd, name) && argc == (args) + 2)
    if (!strcmp(cmd, "launch") && argc > 5 && !strcmp(argv[4], "--"))
        return launch(argv[2], atof(argv[3]), argv + 5);
    if (IS("geometry", 4))
        return geometry(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
    if (IS("click", 3))
        return click(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (IS("enter-save", 2))
        return enter_save(argv[2], atoi(argv[3]));
    if (IS("keyframe", 3))
        return keyframe(strtoul(argv[2], NULL, 0), argv[3], atof(argv[4]));
    if (!strcmp(cmd, "snapshot") && argc > 2)
        return snapshot(argc - 2, argv + 2);
    if (IS("call", 2))
        return call(argv[2], argv[3]);
    if (IS("record", 2))
        return record(argv[2], argv[3]);
    if ((IS("first-sound", 3) || IS("silence-after", 3)) && load(argv[2], 1))
        return (cmd[0] == 'f' ? first_sound : silence_after)(atoll(argv[3]), atoll(argv[4]));
    if (IS("gaps", 2) && load(argv[2], 0))
        return gaps(atoi(argv[3]));
    if (IS("silences", 2) && load(argv[2], 0))
        return silences(atoi(argv[3]));
    if (IS("join", 4) && load(argv[2], 0))
        return join(atof(argv[3]), atoll(argv[4]), atoll(argv[5]));
    fprintf(stderr, "probe: see the head of bench/probe.c for its jobs\n");
    return 2;
}
