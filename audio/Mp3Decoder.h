#pragma once
// The decoding half of TMediaPlayer: one MP3 file decoded by libmpg123 to 16-bit
// native-endian PCM. The output format is the first frame's rate and channel
// count; parts of the file in another format are converted to it, so the number
// of samples is always what is played at that rate.
//
// Damage inside a file (a stretch of bytes that are no audio) is passed over:
// decoding goes on at the next run of intact frames, and the exact length
// counts what is decoded, so that the two always agree.
//
// Threads: one decoder is used by one thread at a time. Several decoders may
// read the same descriptor at once: each keeps its own file position (pread).
// Every call may wait on the disk; none of them belongs on the UI thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mpg123_handle_struct;

class Mp3Decoder {
public:
    // Opens the file (path as raw bytes), reads it through once for the exact
    // length and leaves the decoder at the first sample. Blocks for the open and
    // the scan (about 1 ms per second of audio on a local disk). Throws
    // PlatformError with a text for the user.
    explicit Mp3Decoder(const std::string &path);
    // Reads an open regular file (the descriptor stays the caller's and must
    // outlive the decoder); `path` only names it in messages. Finds the format;
    // with `scan`, also reads the file through once for the exact length, else
    // totalSamples() is libmpg123's estimate (headers, file size), at least 1.
    // A read while `cancel` is set fails, which ends a scan early (it throws).
    Mp3Decoder(int fd, const std::string &path, bool scan, const std::atomic<bool> *cancel = nullptr);
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder &) = delete;
    Mp3Decoder &operator=(const Mp3Decoder &) = delete;

    long rate() const { return rate_; }          // samples per second per channel
    int channels() const { return channels_; }   // 1 or 2
    int64_t totalSamples() const { return total_; } // per channel, gapless, > 0
    size_t frameBytes() const { return size_t(channels_) * 2; }

    // Decodes up to `bytes` (rounded down to whole frames) into buf and returns
    // the number of bytes written. Sets `end` once nothing more can be decoded:
    // at the file's end, after damage with no intact audio behind it, or when
    // reading the file failed (then failure() says why).
    size_t read(void *buf, size_t bytes, bool &end);

    // Why the last read() ended early: "Cannot read "<path>": <reason>" when
    // the file could not be read (a disk error, a drive pulled out); empty when
    // it ended where the audio does.
    const std::string &failure() const { return failure_; }

    // Moves to a sample (per channel, clamped to the track). Returns false when
    // the decoder refuses; it then stays where it was.
    bool seek(int64_t sample);

    struct Reader {   // the descriptor and this decoder's own position in it
        int fd = -1;
        int64_t origin = 0;     // where in the file the stream libmpg123 reads begins
        int64_t position = 0;   // from origin
        const std::atomic<bool> *cancel = nullptr;
        int error = 0;          // errno of the first read that failed
    };

private:
    // A run of audio: from the file's start, or from where decoding went on
    // after damage.
    struct Part {
        int64_t sample;   // its first sample in the track
        int64_t offset;   // its first byte in the file
    };

    void init(const std::string &path, bool scan);
    bool openPart(int64_t offset);
    bool resume();
    int64_t findFrames(int64_t from);
    std::string readFailure() const;

    std::string path_;

    mpg123_handle_struct *mh_ = nullptr;
    int ownFd_ = -1;   // the descriptor this decoder opened itself, if any
    Reader reader_;
    long rate_ = 0;
    int channels_ = 0;
    int64_t total_ = 0;
    bool exact_ = false;   // total_ comes from a full scan
    int64_t at_ = 0;        // bytes decoded before the decoder's position
    int64_t reached_ = 0;   // the furthest at_ has been
    bool complete_ = false; // read to the end once: every part is known
    std::vector<Part> parts_{Part{0, 0}};   // the ones found so far, in file order
    std::string failure_;
};
