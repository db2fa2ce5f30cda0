// The MP3 decoding path on arbitrary bytes: open (which scans the whole file),
// read to the end, then seek to a few places and read on from each. Only
// crashes, hangs and sanitizer reports count.
#include "FuzzFiles.h"
#include "Mp3Decoder.h"
#include "PlatformError.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Reads until the decoder says the end, or `limit` bytes; returns the bytes read.
int64_t drain(Mp3Decoder &decoder, std::vector<unsigned char> &buffer, size_t request, int64_t limit)
{
    int64_t total = 0;
    bool end = false;
    while (!end && total < limit) {
        size_t got = decoder.read(buffer.data(), request, end);
        check(got <= request && got % decoder.frameBytes() == 0);
        total += int64_t(got);
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MemoryFile file("fuzz.mp3");
    file.set(data, size);

    std::unique_ptr<Mp3Decoder> decoder;
    try {
        decoder = std::make_unique<Mp3Decoder>(file.path());
    } catch (const PlatformError &) {
        return 0;
    }
    check(decoder->channels() == 1 || decoder->channels() == 2);
    check(decoder->rate() > 0 && decoder->totalSamples() > 0);

    std::vector<unsigned char> buffer(8192);
    // An odd request size: read() must round down to whole frames itself.
    const size_t request = 4099;
    const int64_t trackBytes = decoder->totalSamples() * int64_t(decoder->frameBytes());
    // The whole track plus slack, so that a decoder that never says "end" is
    // caught as a fault rather than left to spin.
    const int64_t limit = trackBytes + (int64_t(1) << 20);
    check(drain(*decoder, buffer, request, limit) < limit);

    const int64_t total = decoder->totalSamples();
    for (int64_t target : {total / 2, int64_t(0), total - 1, total, total + 1000, int64_t(-7)}) {
        decoder->seek(target);
        check(drain(*decoder, buffer, request, limit) < limit);
    }
    return 0;
}
