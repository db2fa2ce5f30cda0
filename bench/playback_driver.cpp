// Bench helper, two modes:
//   playback_driver FILE   plays FILE with TMediaPlayer to its end, checking for
//                          the end every 500 ms as the window's timer does;
//                          prints the wall time of Play (ns since the epoch).
//   playback_driver --watch  reads s16le samples from stdin and prints the wall
//                          time (ns since the epoch) at which the first sample
//                          above 1000 arrived, then drains stdin to its end.
#include "MediaPlayer.h"
#include "PlatformError.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

int watch()
{
    short buf[4096];
    bool found = false;
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; !found && i < n / 2; ++i) {
            if (std::abs(int(buf[i])) > 1000) {
                std::printf("%lld\n", nowNs());
                std::fflush(stdout);
                found = true;
            }
        }
    }
    return found ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--watch") == 0)
        return watch();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE | --watch\n", argv[0]);
        return 2;
    }
    try {
        TMediaPlayer player;
        player.FileName = argv[1];
        player.Open();
        std::printf("%lld\n", nowNs());
        std::fflush(stdout);
        player.Play();
        while (player.Position() != player.Length()) {
            if (auto failure = player.takeFailure()) {
                std::fprintf(stderr, "%s\n", failure->text.c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    } catch (const PlatformError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
