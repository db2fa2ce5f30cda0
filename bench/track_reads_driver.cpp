// What reading one track costs, without a window or a sound server: the
// decoder as the player makes it for the length (scan), for playing
// (decode), both over a track's first 10 s (first10), a full scan as the
// tools make it (fullscan), and the tag reader (tags). Prints the length and
// the process's CPU seconds; count the read calls with
//   strace -f -e trace=pread64,read -c track_reads_driver MODE FILE
// Built against a build tree's libraries (from the source folder, one line):
//   g++ -std=c++20 -O2 bench/track_reads_driver.cpp -Iaudio -Ifiles -Ibuild/audio
//     $(pkg-config --cflags Qt6Core libmpg123) build/audio/libcorvanta_audio.a
//     build/files/libcorvanta_files.a $(pkg-config --libs Qt6Core libmpg123 libpulse)
//     -o build/track_reads_driver
#include "Mp3Decoder.h"
#include "TrackTags.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

double cpuSeconds()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decodes up to `seconds` (all of it when negative); returns the samples.
long long decode(Mp3Decoder &decoder, double seconds)
{
    std::vector<char> buffer(16384);
    const auto limit = static_cast<long long>(seconds * double(decoder.rate())) * (long long)decoder.frameBytes();
    long long bytes = 0;
    bool end = false;
    while (!end && (seconds < 0 || bytes < limit))
        bytes += (long long)decoder.read(buffer.data(), buffer.size(), end);
    return bytes / (long long)decoder.frameBytes();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s scan|decode|first10|fullscan|tags FILE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], path = argv[2];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    try {
        if (mode == "scan") {
            Mp3Decoder scanner(fd, path, true);
            std::printf("length %lld samples\n", (long long)scanner.totalSamples());
        } else if (mode == "fullscan") {
            Mp3Decoder scanner(path);
            std::printf("length %lld samples\n", (long long)scanner.totalSamples());
        } else if (mode == "decode") {
            Mp3Decoder decoder(fd, path, false);
            std::printf("decoded %lld samples %s\n", decode(decoder, -1), decoder.failure().c_str());
        } else if (mode == "first10") {
            Mp3Decoder scanner(fd, path, true);
            Mp3Decoder decoder(fd, path, false);
            decode(decoder, 10);
            std::printf("length %lld samples (%.3f s)\n", (long long)scanner.totalSamples(),
                        double(scanner.totalSamples()) / double(scanner.rate()));
        } else if (mode == "tags") {
            const TrackTags::Tags tags = TrackTags::read(path, "");
            std::printf("title \"%s\"\n", tags.title.toUtf8().constData());
        } else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("%.3f s CPU\n", cpuSeconds());
    ::close(fd);
    return 0;
}
