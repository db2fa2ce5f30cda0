// Bench helper: plays FILE... one after another with TMediaPlayer, each
// following the one before in one run, and prints, for every join, how far
// into the new track the sound was (by the server's clock) when the player
// told its owner of it: the delay from the audible join to the window's steps.
//   join_driver FILE FILE...
#include "MediaPlayer.h"
#include "PlatformError.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE FILE...\n", argv[0]);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> noticedAt{0};
    try {
        TMediaPlayer player;
        // The last notice before a join is taken is the join's own.
        player.setTrackChangeNotice([&] { noticedAt.store(Clock::now().time_since_epoch().count()); });
        std::vector<TMediaPlayer::Next> next;
        for (int i = 2; i < argc; ++i)
            next.push_back({i - 1, argv[i]});
        player.FileName = argv[1];
        player.Open();
        player.Play();
        player.SetNext(next);
        std::vector<double> delays;
        for (size_t joins = 0; joins < next.size();) {
            if (auto failure = player.takeFailure()) {
                std::fprintf(stderr, "%s\n", failure->text.c_str());
                return 1;
            }
            if (!player.takeTrackChange()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            ++joins;
            const int64_t at = noticedAt.load();
            const double since = std::chrono::duration<double, std::milli>(
                                     Clock::now().time_since_epoch() - Clock::duration(at))
                                     .count();
            const double delay = double(player.Position()) - since;
            delays.push_back(delay);
            std::printf("join %zu: notice %.1f ms after the first sound of the track\n", joins, delay);
        }
        std::sort(delays.begin(), delays.end());
        std::printf("median %.1f ms, worst %.1f ms over %zu joins\n", delays[delays.size() / 2], delays.back(),
                    delays.size());
    } catch (const PlatformError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
