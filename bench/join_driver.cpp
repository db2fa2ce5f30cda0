// Bench helper, two modes:
//   join_driver FILE FILE...  plays the files one after another with
//                    TMediaPlayer, each following the one before in one run,
//                    and prints, for every join, how far into the new track
//                    the sound was (by the server's clock) when the player told
//                    its owner of it: the delay from the audible join to the
//                    window's steps.
//   join_driver --seek FILE   seeks ten times in FILE (at least 12 s long) while
//                    it plays, and prints the time from each Seek to the
//                    first sound heard at the new place (by the server's clock).
//   join_driver --seek-once FILE MS  plays FILE for a second, prints the wall
//                    time (ns since the epoch), seeks to MS and plays on for
//                    two seconds: with a file silent up to MS, the first sound
//                    on the sink's monitor (playback_driver --watch) is the
//                    seek's.
#include "MediaPlayer.h"
#include "PlatformError.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int seeks(const char *path)
{
    using Clock = std::chrono::steady_clock;
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    player.Play();
    auto waitFor = [&](auto done) {
        while (!done()) {
            if (auto failure = player.takeFailure()) {
                std::fprintf(stderr, "%s\n", failure->text.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    };
    std::vector<double> delays;
    if (!waitFor([&] { return player.Position() >= 300; }))
        return 1;
    for (int round = 0; round < 10; ++round) {
        const long to = round % 2 ? 2000 : 10000;
        const auto asked = Clock::now();
        player.Seek(to);
        if (!waitFor([&] { return player.Position() > to && player.Position() < to + 1000; }))
            return 1;
        delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        std::printf("seek %d: first sound at the new place %.1f ms after Seek\n", round + 1, delays.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::sort(delays.begin(), delays.end());
    std::printf("median %.1f ms, worst %.1f ms over %zu seeks\n", delays[delays.size() / 2], delays.back(),
                delays.size());
    return 0;
}

int seekOnce(const char *path, long to)
{
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    player.Play();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::printf("%lld\n", (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::fflush(stdout);
    player.Seek(to);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return player.takeFailure() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--seek")
        return seeks(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--seek-once")
        return seekOnce(argv[2], std::atol(argv[3]));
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
