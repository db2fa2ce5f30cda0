#pragma once
// The decoding half of TMediaPlayer: one MP3 file decoded by libmpg123 to 16-bit
// native-endian PCM. The output format is the first frame's rate and channel
// count; parts of the file in another format are converted to it, so the number
// of samples is always what is played at that rate.
//
// Damage inside a file (a stretch of bytes that are no audio) is passed over:
// decoding goes on at the next run of intact frames, and the exact length
// counts what is decoded, so that the two always agree. A read of the file
// that fails (a bad spot on a failing disk, a share gone) ends the audio
// there: everything that decodes before the failing read is delivered, then
// read() ends and says why.
//
// The file is read in large blocks (BlockReader), never a frame at a time.
//
// Threads: one decoder is used by one thread at a time. Several decoders may
// read the same descriptor at once: each keeps its own file position and
// buffer, and shares no lock with another. Every call may wait on the disk;
// none of them belongs on the UI thread.
#include "BlockReader.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mpg123_handle_struct;

class Mp3Decoder {
public:
    // Opens the file (path as raw bytes), reads it through once for the exact
    // length (what decodes, damage and a failing read included) and leaves
    // the decoder at the first sample. Blocks for the open and the scan (about
    // 1 ms per second of audio on a local disk). Throws PlatformError with a
    // text for the user when the file does not open or its format cannot be
    // found; a read that fails beyond the first frames only ends the audio.
    explicit Mp3Decoder(const std::string &path);
    // Reads an open regular file (the descriptor stays the caller's and must
    // outlive the decoder); `path` only names it in messages. Finds the format,
    // reading only the start of the file. With `scan`, totalSamples() is exact:
    // from the file's Xing/LAME header when it has one whose byte count is the
    // file's (its frame count, encoder delay and padding, read with the first
    // frame), else by reading the file through once as above. Without,
    // totalSamples() is exact all the same when the header says it, else
    // libmpg123's estimate (headers, file size), at least 1 (lengthExact()).
    // Either way it becomes what was delivered once read() reaches the end.
    // A read while `cancel` is set fails, which ends a scan early (it throws).
    Mp3Decoder(int fd, const std::string &path, bool scan, const std::atomic<bool> *cancel = nullptr);
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder &) = delete;
    Mp3Decoder &operator=(const Mp3Decoder &) = delete;

    long rate() const { return rate_; }          // samples per second per channel
    int channels() const { return channels_; }   // 1 or 2
    // Per channel, gapless, > 0; once read() has reached the end of the audio
    // (without a failure), exactly the samples delivered up to it.
    int64_t totalSamples() const { return total_; }
    bool lengthExact() const { return exact_; }
    size_t frameBytes() const { return size_t(channels_) * 2; }

    // Decodes up to `bytes` (rounded down to whole frames) into buf and returns
    // the number of bytes written. Sets `end` once nothing more can be decoded:
    // at the file's end, after damage with no intact audio behind it, or when
    // reading the file failed (then failure() says why), in the call that
    // delivers the last samples decoded before the failing read, or the next.
    size_t read(void *buf, size_t bytes, bool &end);

    // Why the last read() ended early: "Cannot read "<path>": <reason>" when
    // the file could not be read (a disk error, a drive pulled out); empty when
    // it ended where the audio does.
    const std::string &failure() const { return failure_; }

    // Moves to a sample (per channel, clamped to the track). Returns false when
    // the decoder refuses; it then stays where it was. Clears failure(): the
    // audio before a failing read can be played again.
    bool seek(int64_t sample);

private:
    enum class Length { Estimate, HeaderOrScan, Scan };
    // What libmpg123 reads: the file from `origin` on, at this decoder's own
    // position in it.
    struct Stream {
        Stream(int fd, const std::atomic<bool> *cancel) : file(fd, cancel) {}
        BlockReader file;
        int64_t origin = 0;
        int64_t position = 0;   // from origin
    };
    static ssize_t readStream(void *handle, void *buf, size_t bytes);
    static off_t seekStream(void *handle, off_t offset, int whence);
    static int openOrThrow(const std::string &path);

    // A run of audio: from the file's start, or from where decoding went on
    // after damage.
    struct Part {
        int64_t sample;   // its first sample in the track
        int64_t offset;   // its first byte in the file
    };

    void init(const std::string &path, Length length);
    int scan();
    bool openPart(int64_t offset);
    bool openStream();
    bool resume();
    int64_t findFrames(int64_t from);
    bool cancelled() const;
    std::string readFailure() const;

    std::string path_;

    mpg123_handle_struct *mh_ = nullptr;
    int ownFd_ = -1;   // the descriptor this decoder opened itself, if any
    Stream stream_;
    long rate_ = 0;
    int channels_ = 0;
    int64_t total_ = 0;
    bool exact_ = false;   // total_ comes from a full scan, the file's header or its end
    int64_t at_ = 0;        // bytes decoded before the decoder's position
    int64_t reached_ = 0;   // the furthest at_ has been
    bool complete_ = false; // read to the end once: every part is known
    std::vector<Part> parts_{Part{0, 0}};   // the ones found so far, in file order
    std::string failure_;
};
