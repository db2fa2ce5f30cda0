// Bench helper (bench/topics/playback-cpu.sh): playback_driver FILE plays FILE
// with TMediaPlayer to its end, checking for the end every 500 ms as the
// window's timer does; prints the wall time of Play (ns since the epoch).
#include "MediaPlayer.h"
#include "PlatformError.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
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
