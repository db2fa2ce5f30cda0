#pragma once
// The decoding half of TMediaPlayer: one MP3 file decoded by libmpg123 to 16-bit
// native-endian PCM at the file's own rate and channel count.
//
// Threads: the owner calls the constructor and seek(); the output thread calls
// read() while a stream is running. The owner guarantees that the two never
// overlap (seek only happens while no stream exists), so there is no lock here.
#include <cstddef>
#include <cstdint>
#include <string>

struct mpg123_handle_struct;

class Mp3Decoder {
public:
    // Opens the file (path as raw bytes), reads it through once for the exact
    // length and leaves the decoder at the first sample. Blocks for the scan
    // (about 1 ms per second of audio). Throws PlatformError with a text for the user.
    explicit Mp3Decoder(const std::string &path);
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder &) = delete;
    Mp3Decoder &operator=(const Mp3Decoder &) = delete;

    long rate() const { return rate_; }          // samples per second per channel
    int channels() const { return channels_; }   // 1 or 2
    int64_t totalSamples() const { return total_; } // per channel, gapless, > 0
    size_t frameBytes() const { return size_t(channels_) * 2; }

    // Decodes up to `bytes` (rounded down to whole frames) into buf and returns
    // the number of bytes written. Sets `end` once nothing more can be decoded;
    // an undecodable rest of a damaged file counts as the end.
    size_t read(void *buf, size_t bytes, bool &end);

    // Moves to a sample (per channel, clamped to the track). Returns false when
    // the decoder refuses; it then stays where it was.
    bool seek(int64_t sample);

private:
    mpg123_handle_struct *mh_ = nullptr;
    int fd_ = -1;
    long rate_ = 0;
    int channels_ = 0;
    int64_t total_ = 0;
};
