// Bench helper: how long the UI thread is held up by TMediaPlayer.
//
//   stall_driver idle - SECONDS
//       Only the ticks, nothing open: what the machine itself adds.
//   stall_driver open-play FILE SECONDS
//       Open and Play FILE, then keep ticking for SECONDS.
//   stall_driver changes FILE COUNT
//       COUNT track changes (Close, Open, Play) onto FILE, a tenth of a second
//       apart, on a disk that does not answer for seconds; also prints how many
//       more threads the process has afterwards than before.
//   stall_driver frozen FILE SERVER_PID
//       Play FILE for a second, freeze the sound server (SIGSTOP), then Stop,
//       Play, Pause, Pause, Stop, Close, Open, Play, Close a tenth of a second
//       apart, and let the server go on (SIGCONT).
//
// The main thread stands in for the UI thread: a 10 ms tick that reads
// Position() and Length() (what the window's timer and the desktop's media
// controls read) and the output volume (the slider, the media controls' Volume,
// on the player's connection to the server), the commands run between ticks.
// Prints the longest gap between two ticks beyond their 10 ms, the slowest single
// call, and which call it was.
#include "MediaPlayer.h"
#include "OutputVolume.h"
#include "PlatformError.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stalls {
    double worstGap = 0;     // ms beyond the 10 ms period
    double worstCall = 0;    // ms
    std::string worstCallName;
    void call(const char *name, const std::function<void()> &f)
    {
        const auto t = Clock::now();
        try {
            f();
        } catch (const PlatformError &e) {
            std::fprintf(stderr, "%s: %s\n", name, e.what());
        }
        const double ms = msSince(t);
        if (ms > worstCall) {
            worstCall = ms;
            worstCallName = name;
        }
    }
};

// Ticks every 10 ms for `ms`, running `at` (time, command) entries when due.
void run(TMediaPlayer &player, OutputVolume &volume, Stalls &stalls, double ms,
         std::vector<std::pair<double, std::pair<const char *, std::function<void()>>>> at)
{
    const auto start = Clock::now();
    auto previous = start;
    size_t next = 0;
    while (msSince(start) < ms) {
        const auto tick = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(tick - previous).count() - 10;
        if (gap > stalls.worstGap)
            stalls.worstGap = gap;
        previous = tick;
        const double now = msSince(start);
        while (next < at.size() && at[next].first <= now) {
            stalls.call(at[next].second.first, at[next].second.second);
            ++next;
        }
        stalls.call("Position", [&] { (void)player.Position(); });
        if (player.mode() != TMediaPlayer::Mode::NotOpen)
            stalls.call("Length", [&] { (void)player.Length(); });
        stalls.call("getVolume", [&] {
            uint32_t word = 0;
            (void)volume.getVolume(word);
        });
        if (auto f = player.takeFailure())
            std::fprintf(stderr, "failure: %s\n", f->text.c_str());
        std::this_thread::sleep_until(tick + std::chrono::milliseconds(10));
    }
}

int threadCount()
{
    int n = 0;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Threads: %d", &n) == 1)
                break;
        std::fclose(status);
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s open-play FILE SECONDS | changes FILE COUNT | frozen FILE SERVER_PID\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    TMediaPlayer player;
    player.FileName = argv[2];
    OutputVolume volume;
    Stalls stalls;
    auto p = [&](double t, const char *name, std::function<void()> f) {
        return std::make_pair(t, std::make_pair(name, std::move(f)));
    };
    if (mode == "idle") {   // the machine's own noise: ticking with nothing open
        run(player, volume, stalls, std::atof(argv[3]) * 1000, {});
    } else if (mode == "open-play") {
        run(player, volume, stalls, std::atof(argv[3]) * 1000,
            {p(0, "Open", [&] { player.Open(); }), p(0, "Play", [&] { player.Play(); })});
    } else if (mode == "changes") {
        const int count = std::atoi(argv[3]);
        run(player, volume, stalls, 200, {}); // the connection made, its threads started
        const int before = threadCount();
        std::vector<std::pair<double, std::pair<const char *, std::function<void()>>>> at;
        for (int i = 0; i < count; ++i) {
            at.push_back(p(100.0 * i, "Close", [&] { player.Close(); }));
            at.push_back(p(100.0 * i, "Open", [&] { player.Open(); }));
            at.push_back(p(100.0 * i, "Play", [&] { player.Play(); }));
        }
        run(player, volume, stalls, 100.0 * count + 100, std::move(at));
        std::printf("%.1f %.1f %s %d\n", stalls.worstGap, stalls.worstCall, stalls.worstCallName.c_str(),
                    threadCount() - before);
        return 0;
    } else if (mode == "frozen") {
        const pid_t server = pid_t(std::atol(argv[3]));
        run(player, volume, stalls, 1500, {p(0, "Open", [&] { player.Open(); }), p(0, "Play", [&] { player.Play(); })});
        if (player.Position() <= 0)
            std::fprintf(stderr, "nothing played before the freeze\n");
        ::kill(server, SIGSTOP);
        run(player, volume, stalls, 1500,
            {p(100, "Stop", [&] { player.Stop(); }), p(200, "Play", [&] { player.Play(); }),
             p(300, "Pause", [&] { player.Pause(); }), p(400, "Pause", [&] { player.Pause(); }),
             p(500, "Stop", [&] { player.Stop(); }), p(600, "Close", [&] { player.Close(); }),
             p(700, "Open", [&] { player.Open(); }), p(800, "Play", [&] { player.Play(); }),
             p(1300, "Close", [&] { player.Close(); })});
        ::kill(server, SIGCONT);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("%.1f %.1f %s\n", stalls.worstGap, stalls.worstCall, stalls.worstCallName.c_str());
    return 0;
}
