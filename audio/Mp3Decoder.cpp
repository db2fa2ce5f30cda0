#include "Mp3Decoder.h"

#include "FileHelpers.h"
#include "PlatformError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mpg123.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string quoted(const std::string &path) { return "\"" + FileHelpers::pathForMessage(path) + "\""; }

// The length in bytes of the MPEG audio frame whose header the four bytes at h
// are, or 0 when they are not one (free-format frames, whose length the header
// does not give, count as not one).
size_t frameLength(const unsigned char *h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3;   // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
    const int layer = 4 - ((h[1] >> 1) & 3);
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 || (h[3] & 3) == 2)
        return 0;
    static const int kbps[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const long rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const long rate = rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const long bitrate = kbps[mpeg1 ? 0 : 1][layer - 1][bitrateIndex] * 1000L;
    const long padding = (h[2] >> 1) & 1;
    if (layer == 1)
        return size_t((12 * bitrate / rate + padding) * 4);
    if (layer == 3 && !mpeg1)
        return size_t(72 * bitrate / rate + padding);
    return size_t(144 * bitrate / rate + padding);
}

// Decoding goes on after damage only where this many frames follow one another,
// each header where the last frame ends and all of one version, layer and rate.
// Random bytes pass one header test in a few thousand places; four in a row
// never, so no noise is played from the damage.
constexpr int kChain = 4;
constexpr size_t kLongestFrame = 2881;   // MPEG 2.5 layer II, 160 kbit/s at 8 kHz, padded
constexpr size_t kLookAhead = kChain * kLongestFrame + 4;

bool sameStream(const unsigned char *a, const unsigned char *b)
{
    return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C);
}

// Whether a run of frames starts at block[i]; `fileEnd`: the block ends where
// the file does, so that a shorter run up to the end (or to a version 1 tag) counts.
bool framesAt(const unsigned char *block, size_t n, size_t i, bool fileEnd)
{
    size_t at = i;
    for (int count = 0; count < kChain; ++count) {
        const size_t length = frameLength(block + at);
        if (length == 0 || !sameStream(block + i, block + at))
            return false;
        at += length;
        if (fileEnd && count >= 1 && (at == n || (at + 128 == n && std::memcmp(block + at, "TAG", 3) == 0)))
            return true;
        if (at + 4 > n)
            return false;
    }
    return true;
}

uint32_t bigEndian32(const unsigned char *b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

// Where the audio begins: after a version 2 tag (and its footer) at the start.
int64_t audioStart(BlockReader &file)
{
    unsigned char h[10];
    if (file.read(h, sizeof h, 0) != ssize_t(sizeof h) || std::memcmp(h, "ID3", 3) != 0 || (h[6] | h[7] | h[8] | h[9]) & 0x80)
        return 0;
    const int64_t body = int64_t(h[6]) << 21 | int64_t(h[7]) << 14 | int64_t(h[8]) << 7 | h[9];
    return 10 + body + (h[3] == 4 && (h[5] & 0x10) ? 10 : 0);
}

// The frame count a Xing (or LAME's "Info") header in the first frame gives,
// when it gives one and the byte count it gives is the file's audio, to the
// byte: then no part of the file was cut off, added or joined on since the
// encoder wrote it, and the count is the file's. -1 otherwise.
int64_t framesOfXingHeader(BlockReader &file)
{
    const int64_t start = audioStart(file);
    unsigned char f[4 + 2 + 32 + 16];
    if (file.read(f, sizeof f, start) != ssize_t(sizeof f) || frameLength(f) == 0)
        return -1;
    const bool mpeg1 = ((f[1] >> 3) & 3) == 3;
    const bool mono = (f[3] >> 6) == 3;
    const size_t at = 4 + ((f[1] & 1) ? 0 : 2) + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    const unsigned char *x = f + at;
    if (std::memcmp(x, "Xing", 4) != 0 && std::memcmp(x, "Info", 4) != 0)
        return -1;
    const uint32_t flags = bigEndian32(x + 4);
    if ((flags & 3) != 3)   // both counts, frames and bytes
        return -1;
    const int64_t frames = bigEndian32(x + 8), bytes = bigEndian32(x + 12);
    const int64_t size = file.size();
    if (size < 0)
        return -1;
    const int64_t audio = size - start;
    // A version 1 tag at the end is counted by some encoders and not by others.
    unsigned char tail[3];
    const bool v1 = size - start >= 128 && file.read(tail, 3, size - 128) == 3 && std::memcmp(tail, "TAG", 3) == 0;
    if (bytes != audio && !(v1 && bytes == audio - 128))
        return -1;
    return frames;
}

} // namespace

Mp3Decoder::Mp3Decoder(const std::string &path) : ownFd_(openOrThrow(path)), stream_(ownFd_, nullptr)
{
    init(path, Length::Scan);
}

Mp3Decoder::Mp3Decoder(int fd, const std::string &path, bool scan, const std::atomic<bool> *cancel)
    : stream_(fd, cancel)
{
    init(path, scan ? Length::HeaderOrScan : Length::Estimate);
}

int Mp3Decoder::openOrThrow(const std::string &path)
{
    std::string why;
    const int fd = FileHelpers::openRegularFile(path, why);
    if (fd < 0)
        throw PlatformError("Cannot open " + quoted(path) + ": " + why);
    return fd;
}

ssize_t Mp3Decoder::readStream(void *handle, void *buf, size_t bytes)
{
    auto *s = static_cast<Stream *>(handle);
    const ssize_t n = s->file.read(buf, bytes, s->origin + s->position);
    if (n > 0)
        s->position += n;
    return n;
}

off_t Mp3Decoder::seekStream(void *handle, off_t offset, int whence)
{
    auto *s = static_cast<Stream *>(handle);
    const int64_t size = whence == SEEK_END ? s->file.size() : 0;
    const int64_t to = BlockReader::seekTarget(s->position, size < 0 ? -1 : size - s->origin, offset, whence);
    if (to < 0)
        return -1;
    s->position = to;
    return off_t(to);
}

bool Mp3Decoder::cancelled() const { return stream_.file.error() == ECANCELED; }

std::string Mp3Decoder::readFailure() const
{
    const int error = stream_.file.error();
    if (!error || error == ECANCELED)
        return {};
    return "Cannot read " + quoted(path_) + ": " + std::strerror(error);
}

void Mp3Decoder::init(const std::string &path, Length length)
{
    // A no-op since libmpg123 1.27, but older builds need it once per process.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    path_ = path;
    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    auto fail = [&](const std::string &why) {
        if (mh_) {
            mpg123_close(mh_);
            mpg123_delete(mh_);
        }
        if (ownFd_ >= 0)
            ::close(ownFd_);
        // A disk that fails to read is said as such, not as a file that is no MP3.
        if (!readFailure().empty())
            throw PlatformError(readFailure());
        throw PlatformError("Cannot play " + quoted(path) + ": " + why);
    };
    if (!mh_)
        fail(mpg123_plain_strerror(err));

    // Library chatter must not reach the terminal; errors come back as texts.
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Tags are not this decoder's business: a tag is passed over without being
    // read into memory, however big the pictures in it.
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_SKIP_ID3V2, 0);
    // One output encoding for every rate the library knows, so that the stream's
    // sample format never has to change.
    mpg123_format_none(mh_);
    const long *rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

    const std::string notMp3 = "not an MP3 file, or no audio in it";
    auto libraryText = [&](int code) -> std::string {
        // DONE and NEED_MORE only say that the data ran out before a frame was found.
        if (code == MPG123_DONE || code == MPG123_NEED_MORE || code == MPG123_OK)
            return notMp3;
        if (cancelled())
            return std::strerror(ECANCELED);
        const char *text = mpg123_strerror(mh_);
        return text && *text ? text : "Unknown error code";
    };

    if (mpg123_replace_reader_handle(mh_, &readStream, &seekStream, nullptr) != MPG123_OK || !openStream())
        fail(libraryText(MPG123_ERR));
    int encoding = 0;
    int rc = mpg123_getformat(mh_, &rate_, &channels_, &encoding);
    if (rc != MPG123_OK)
        fail(libraryText(rc));
    if (encoding != MPG123_ENC_SIGNED_16 || (channels_ != 1 && channels_ != 2) || rate_ <= 0)
        fail(notMp3);
    if (cancelled())
        fail(libraryText(MPG123_ERR));
    // The format is found. A read that failed on the way was one libmpg123
    // could do without (its look for a version 1 tag at the file's end): the
    // audio before a bad spot still plays, and read() meets the spot again.
    stream_.file.clearError();
    // A file may change its rate or channel count part-way; the stream keeps the
    // first format, so libmpg123 converts the rest to it.
    mpg123_format_none(mh_);
    mpg123_format(mh_, rate_, channels_ == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (length != Length::Scan) {
        // libmpg123 took the count from the same header, and the encoder's
        // delay and padding from LAME's part of it: its length is the
        // file's, to the sample, with nothing read beyond the first frames.
        const int64_t frames = framesOfXingHeader(stream_.file);
        const off_t fromHeader = mpg123_length(mh_);
        stream_.file.clearError();
        if (frames > 0 && mpg123_framelength(mh_) == off_t(frames) && fromHeader > 0) {
            total_ = int64_t(fromHeader);
            exact_ = true;
            return;
        }
        if (length == Length::Estimate) {
            total_ = fromHeader > 0 ? int64_t(fromHeader) : 1;
            return;
        }
    }
    rc = scan();
    if (rc != MPG123_OK)
        fail(libraryText(rc));
    if (total_ <= 0)
        fail(notMp3);
}

// Reads the file through for its exact length and leaves the decoder at the
// first sample. Returns MPG123_OK, or why it could not (cancelled included).
int Mp3Decoder::scan()
{
    int rc = mpg123_scan(mh_);
    if (rc != MPG123_OK && !stream_.file.error())
        return rc;
    int64_t total = mpg123_length(mh_);
    // libmpg123 counts a file whose parts change rate as if all of it were
    // at one rate; what plays is each part converted to the first rate.
    // Walk the frames (without decoding them) to count that instead; the walk
    // also tells the file's end from damage.
    double converted = 0;
    bool mixed = false;
    if (rc == MPG123_OK && mpg123_seek(mh_, 0, SEEK_SET) >= 0) {
        for (;;) {
            rc = mpg123_framebyframe_next(mh_);
            if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT)
                break;
            mpg123_frameinfo info {};
            if (mpg123_info(mh_, &info) != MPG123_OK || info.rate <= 0)
                continue;
            mixed = mixed || info.rate != rate_;
            converted += double(mpg123_spf(mh_)) * double(rate_) / double(info.rate);
        }
    } else {
        rc = MPG123_ERR;
    }
    if (cancelled())
        return MPG123_ERR;
    if (mixed)
        total = int64_t(converted);
    bool whole = true;
    if (rc != MPG123_DONE || stream_.file.error()) {
        // Damage: after it, the first frames of intact audio may not decode
        // (what they build on lay in the damage), which only decoding tells.
        // A read that failed part-way: what plays is what decodes before it.
        // So the length is what decoding delivers, found by decoding it all.
        stream_.file.clearError();
        if (!openPart(0))
            return MPG123_ERR;
        at_ = 0;
        std::vector<unsigned char> scratch(65536);
        bool end = false;
        while (!end)
            read(scratch.data(), scratch.size(), end);
        if (cancelled())
            return MPG123_ERR;
        whole = failure_.empty();
        total = at_ / int64_t(frameBytes());
    }
    total_ = total;
    exact_ = true;
    complete_ = whole;
    reached_ = total * int64_t(frameBytes());
    failure_.clear();
    stream_.file.clearError();
    if (!(parts_.size() > 1 ? openPart(0) : mpg123_seek(mh_, 0, SEEK_SET) >= 0))
        return MPG123_ERR;
    at_ = 0;
    return MPG123_OK;
}

Mp3Decoder::~Mp3Decoder()
{
    mpg123_close(mh_);
    mpg123_delete(mh_);
    if (ownFd_ >= 0)
        ::close(ownFd_);
}

bool Mp3Decoder::openPart(int64_t offset)
{
    mpg123_close(mh_);
    stream_.origin = offset;
    stream_.position = 0;
    return openStream();
}

bool Mp3Decoder::openStream()
{
    const bool opened = mpg123_open_handle(mh_, &stream_) == MPG123_OK;
    if (!stream_.file.error())
        return opened;
    if (cancelled())
        return false;
    // The file's last bytes (where libmpg123 looks for a version 1 tag) do
    // not read: it gives up, or goes on from there and finds nothing. Without
    // that look the rest still plays, up to the bad spot; the size it would
    // have found is told instead.
    const int64_t size = stream_.file.size();
    stream_.file.clearError();
    mpg123_close(mh_);
    stream_.position = 0;
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_NO_PEEK_END | MPG123_FORCE_SEEKABLE, 0);
    if (mpg123_open_handle(mh_, &stream_) != MPG123_OK)
        return false;
    if (size > stream_.origin)
        mpg123_set_filesize(mh_, off_t(size - stream_.origin));
    return true;
}

// After libmpg123 has given up on damage (it resyncs over at most its limit
// of 1 kB by itself): goes on at the next run of intact frames, if any.
// Appends the part when it is new; returns false at the end.
bool Mp3Decoder::resume()
{
    const int64_t here = stream_.origin;
    const int64_t next = findFrames(here + std::max<int64_t>(stream_.position, 1));
    if (next < 0 || !openPart(next))
        return false;
    if (std::none_of(parts_.begin(), parts_.end(), [&](const Part &p) { return p.offset == next; }))
        parts_.push_back(Part{at_ / int64_t(frameBytes()), next});
    return true;
}

// The file offset, from `from` on, where a run of intact frames starts; -1 when
// there is none (or reading failed). Every byte is looked at once, in blocks
// read one after another: the damage costs what reading it does.
int64_t Mp3Decoder::findFrames(int64_t from)
{
    const int64_t size = stream_.file.size();
    if (size < 0)
        return -1;
    std::vector<unsigned char> block(BlockReader::BlockBytes + kLookAhead);
    for (int64_t at = from; at + 4 <= size;) {
        const size_t want = size_t(std::min<int64_t>(int64_t(block.size()), size - at));
        size_t n = 0;
        while (n < want) {
            const ssize_t got = stream_.file.read(block.data() + n, want - n, at + int64_t(n));
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            n += size_t(got);
        }
        const bool fileEnd = at + int64_t(n) >= size;
        if (n < 4)
            return -1;
        const size_t last = fileEnd ? n - 4 : n - kLookAhead;
        for (size_t i = 0; i <= last; ++i)
            if (block[i] == 0xFF && framesAt(block.data(), n, i, fileEnd))
                return at + int64_t(i);
        if (fileEnd)
            return -1;
        at += int64_t(last) + 1;
    }
    return -1;
}

size_t Mp3Decoder::read(void *buf, size_t bytes, bool &end)
{
    bytes -= bytes % frameBytes();
    auto *out = static_cast<unsigned char *>(buf);
    size_t filled = 0;
    end = false;
    while (filled < bytes) {
        size_t done = 0;
        int rc = mpg123_read(mh_, out + filled, bytes - filled, &done);
        filled += done;
        at_ += int64_t(done);
        if (rc == MPG123_NEW_FORMAT)
            continue;   // the format table allows only what the stream already uses
        if (rc == MPG123_OK && done > 0)
            continue;
        if (rc == MPG123_DONE || stream_.file.error() || !resume()) {
            // The end, or a read of the file failed: what decoded before the
            // failing read is delivered, and this read says so.
            failure_ = readFailure();
            if (!stream_.file.error()) {
                // Where the audio ends is known now, whatever the headers said.
                complete_ = true;
                total_ = at_ / int64_t(frameBytes());
                exact_ = true;
            }
            end = true;
            break;
        }
    }
    reached_ = std::max(reached_, at_);
    // Whole frames only; a cut sample would swap the channels from here on.
    filled -= filled % frameBytes();
    return filled;
}
bool Mp3Decoder::seek(int64_t sample)
{
    if (sample < 0)
        sample = 0;
    if (exact_ && sample > total_)
        sample = total_;
    const int64_t frame = int64_t(frameBytes());
    if (!complete_ && sample * frame > reached_) {
        // Not decoded this far yet: damage may lie on the way, which only
        // decoding finds (libmpg123 would take the sample as reached). The
        // player only goes back to what it has heard, so this is for tools.
        if (!seek(reached_ / frame))
            return false;
        unsigned char scratch[16384];
        bool end = false;
        while (!end && at_ < sample * frame)
            read(scratch, size_t(std::min<int64_t>(int64_t(sizeof scratch), sample * frame - at_)), end);
        return true;
    }
    // The part the sample is in.
    size_t k = parts_.size() - 1;
    while (k > 0 && parts_[k].sample > sample)
        --k;
    const Part part = parts_[k];
    if (stream_.origin != part.offset && !openPart(part.offset))
        return false;
    failure_.clear();
    stream_.file.clearError();
    if (mpg123_seek(mh_, off_t(sample - part.sample), SEEK_SET) < 0)
        return false;
    at_ = sample * frame;
    return true;
}
