// Measuring helper for bench/run. One program, several small jobs:
//
//   probe launch NAME TIMEOUT_MS -- CMD ARGS...
//       starts CMD and waits until an X window whose title contains NAME is
//       viewable; prints "MS PID" (milliseconds from the start of CMD) and
//       leaves CMD running. Prints "- PID" on a timeout.
//   probe geometry NAME W H TIMEOUT_MS
//       waits until that window is W x H; prints its id (decimal) or "-".
//   probe click X Y COUNT
//       COUNT (1 or 2) left clicks through XTest; prints the wall time (ns since
//       the epoch) of the last press (the one Qt reports as the double-click).
//   probe enter-save FILE PID
//       presses Return and waits until FILE is replaced (a new inode) and then
//       until process PID has ended; prints "SAVED_MS ENDED_MS" from the press.
//   probe keyframe WINDOW KEYSYM QUIET_MS
//       presses and releases a key and reports how long the window took to
//       repaint: "FIRST_MS LAST_MS" from the press to the first and to the last
//       damage of the window (a repaint ends after QUIET_MS without damage).
//   probe watch
//       reads s16le samples on stdin; prints the wall time (ns since the epoch)
//       at which the first sample above 1000 arrived, then drains stdin.
//   probe gaps FILE RATE
//       s16le stereo recording: prints "LONGEST_MS COUNT" for the stretches of
//       silence (no sample above 300) inside the sounding part of the recording.
//   probe cpu PID
//       user + system CPU seconds of a process so far (all its threads).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

double monoMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

Display *openDisplay()
{
    Display *d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "probe: cannot open the display\n");
        std::exit(2);
    }
    return d;
}

std::string windowName(Display *d, Window w)
{
    static Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    static Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        name.assign(reinterpret_cast<char *>(data), n);
        XFree(data);
    }
    if (name.empty()) {
        char *plain = nullptr;
        if (XFetchName(d, w, &plain) && plain) {
            name = plain;
            XFree(plain);
        }
    }
    return name;
}

int ignoreErrors(Display *, XErrorEvent *) { return 0; }

// The first viewable window below `w` whose title contains `name`.
std::optional<Window> findViewable(Display *d, Window w, const std::string &name)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a))
        return std::nullopt;
    if (a.map_state != IsViewable && w != DefaultRootWindow(d))
        return std::nullopt;
    if (w != DefaultRootWindow(d) && windowName(d, w).find(name) != std::string::npos)
        return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = findViewable(d, children[i], name);
    if (children)
        XFree(children);
    return found;
}

int launch(const std::string &name, double timeoutMs, char **argv)
{
    Display *d = openDisplay();
    XSetErrorHandler(ignoreErrors);
    const double start = monoMs();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv);
        _exit(127);
    }
    // The child outlives us: nobody here waits for it.
    while (monoMs() - start < timeoutMs) {
        if (findViewable(d, DefaultRootWindow(d), name)) {
            std::printf("%.1f %d\n", monoMs() - start, pid);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("- %d\n", pid);
    return 1;
}

int geometry(const std::string &name, int w, int h, double timeoutMs)
{
    Display *d = openDisplay();
    XSetErrorHandler(ignoreErrors);
    const double start = monoMs();
    while (monoMs() - start < timeoutMs) {
        if (auto win = findViewable(d, DefaultRootWindow(d), name)) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, *win, &a) && a.width == w && a.height == h) {
                std::printf("%lu\n", *win);
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("-\n");
    return 1;
}

int click(int x, int y, int count)
{
    Display *d = openDisplay();
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (count > 1) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const long long at = wallNs();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    std::printf("%lld\n", at);
    XCloseDisplay(d);
    return 0;
}

int enterSave(const char *file, int pid)
{
    struct stat before {};
    if (stat(file, &before) != 0)
        before.st_ino = 0;
    Display *d = openDisplay();
    KeyCode code = XKeysymToKeycode(d, XK_Return);
    const double start = monoMs();
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    double saved = -1, ended = -1;
    while (monoMs() - start < 30000 && (saved < 0 || ended < 0)) {
        struct stat now {};
        if (saved < 0 && stat(file, &now) == 0 && now.st_ino != before.st_ino)
            saved = monoMs() - start;
        if (ended < 0 && kill(pid, 0) != 0)
            ended = monoMs() - start;
        // A zombie has ended too.
        if (ended < 0) {
            std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(st, line);
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
                ended = monoMs() - start;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto show = [](double v) { return v < 0 ? std::string("-") : std::to_string(v); };
    std::printf("%s %s\n", show(saved).c_str(), show(ended).c_str());
    return saved < 0 ? 1 : 0;
}

int keyframe(Window w, const char *keysym, double quietMs)
{
    Display *d = openDisplay();
    int damageEvent, damageError;
    if (!XDamageQueryExtension(d, &damageEvent, &damageError)) {
        std::fprintf(stderr, "probe: no DAMAGE extension\n");
        return 2;
    }
    Damage damage = XDamageCreate(d, w, XDamageReportNonEmpty);
    auto drain = [&](double forMs) {
        // Returns the time of the last damage seen within forMs of quiet.
        double last = -1, quietFrom = monoMs();
        while (monoMs() - quietFrom < forMs) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == damageEvent + XDamageNotify) {
                    XDamageSubtract(d, damage, None, None);
                    last = quietFrom = monoMs();
                }
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 1);
        }
        return last;
    };
    XSync(d, False);
    XDamageSubtract(d, damage, None, None);
    drain(200); // whatever was pending before the key
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym));
    const double start = monoMs();
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    double first = -1;
    while (first < 0 && monoMs() - start < 10000) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == damageEvent + XDamageNotify && first < 0) {
                XDamageSubtract(d, damage, None, None);
                first = monoMs();
            }
        }
        if (first < 0) {
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 1);
        }
    }
    if (first < 0) {
        std::printf("- -\n");
        return 1;
    }
    double last = drain(quietMs);
    if (last < 0)
        last = first;
    std::printf("%.1f %.1f\n", first - start, last - start);
    XDamageDestroy(d, damage);
    XCloseDisplay(d);
    return 0;
}

int watch()
{
    short buf[4096];
    bool found = false;
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; !found && i < n / 2; ++i) {
            if (std::abs(int(buf[i])) > 1000) {
                std::printf("%lld\n", wallNs());
                std::fflush(stdout);
                found = true;
            }
        }
    }
    return found ? 0 : 1;
}

int gaps(const char *file, int rate)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(0, std::ios::end);
    size_t bytes = static_cast<size_t>(in.tellg());
    in.seekg(0);
    std::vector<short> s(bytes / 2, 0);
    in.read(reinterpret_cast<char *>(s.data()), static_cast<std::streamsize>(s.size() * 2));
    const size_t frames = s.size() / 2;
    auto loud = [&](size_t f) { return std::abs(int(s[2 * f])) > 300 || std::abs(int(s[2 * f + 1])) > 300; };
    size_t first = 0, last = frames;
    while (first < frames && !loud(first))
        ++first;
    while (last > first && !loud(last - 1))
        --last;
    // A silent stretch: no loud sample for at least 2 ms (a tone crosses zero
    // far more often than that).
    const size_t minRun = static_cast<size_t>(rate) * 2 / 1000;
    size_t longest = 0, count = 0, run = 0;
    for (size_t f = first; f < last; ++f) {
        if (loud(f)) {
            if (run >= minRun) {
                ++count;
                longest = std::max(longest, run);
            }
            run = 0;
        } else {
            ++run;
        }
    }
    std::printf("%.1f %zu %.2f\n", longest * 1000.0 / rate, count, (last - first) * 1.0 / rate);
    return 0;
}

int cpu(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        std::printf("-\n");
        return 1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x)
        f.push_back(x);
    // After the name: state is field 3, utime 14 and stime 15 of the whole line.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("%.3f\n", (std::stod(f[11]) + std::stod(f[12])) / tick);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "launch" && argc > 5 && std::strcmp(argv[4], "--") == 0)
        return launch(argv[2], std::atof(argv[3]), argv + 5);
    if (cmd == "geometry" && argc == 6)
        return geometry(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
    if (cmd == "click" && argc == 5)
        return click(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (cmd == "enter-save" && argc == 4)
        return enterSave(argv[2], std::atoi(argv[3]));
    if (cmd == "keyframe" && argc == 5)
        return keyframe(std::strtoul(argv[2], nullptr, 0), argv[3], std::atof(argv[4]));
    if (cmd == "watch")
        return watch();
    if (cmd == "gaps" && argc == 4)
        return gaps(argv[2], std::atoi(argv[3]));
    if (cmd == "cpu" && argc == 3)
        return cpu(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: see the head of probe.cpp\n");
    return 2;
}
