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

// Reads at a file offset; the first failure (or a cancel) is kept in the reader.
ssize_t readFile(Mp3Decoder::Reader &r, void *buf, size_t bytes, int64_t offset)
{
    if (r.cancel && r.cancel->load(std::memory_order_relaxed)) {
        r.error = r.error ? r.error : ECANCELED;
        errno = ECANCELED;
        return -1;
    }
    ssize_t n;
    do
        n = ::pread(r.fd, buf, bytes, off_t(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0 && !r.error)
        r.error = errno;
    return n;
}

ssize_t readAt(void *handle, void *buf, size_t bytes)
{
    auto *r = static_cast<Mp3Decoder::Reader *>(handle);
    const ssize_t n = readFile(*r, buf, bytes, r->origin + r->position);
    if (n > 0)
        r->position += n;
    return n;
}

off_t seekTo(void *handle, off_t offset, int whence)
{
    auto *r = static_cast<Mp3Decoder::Reader *>(handle);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = r->position;
    } else if (whence == SEEK_END) {
        struct stat st {};
        if (::fstat(r->fd, &st) != 0)
            return -1;
        base = st.st_size - r->origin;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    r->position = base + offset;
    return off_t(r->position);
}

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

} // namespace

Mp3Decoder::Mp3Decoder(const std::string &path)
{
    std::string why;
    ownFd_ = FileHelpers::openRegularFile(path, why);
    if (ownFd_ < 0)
        throw PlatformError("Cannot open " + quoted(path) + ": " + why);
    reader_.fd = ownFd_;
    init(path, true);
}

Mp3Decoder::Mp3Decoder(int fd, const std::string &path, bool scan, const std::atomic<bool> *cancel)
{
    reader_.fd = fd;
    reader_.cancel = cancel;
    init(path, scan);
}

std::string Mp3Decoder::readFailure() const
{
    if (!reader_.error)
        return {};
    return "Cannot read " + quoted(path_) + ": " + std::strerror(reader_.error);
}

void Mp3Decoder::init(const std::string &path, bool scan)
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
        if (reader_.error && reader_.error != ECANCELED)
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
        if (reader_.cancel && reader_.cancel->load())
            return std::strerror(ECANCELED);
        const char *text = mpg123_strerror(mh_);
        return text && *text ? text : "Unknown error code";
    };

    if (mpg123_replace_reader_handle(mh_, &readAt, &seekTo, nullptr) != MPG123_OK
        || mpg123_open_handle(mh_, &reader_) != MPG123_OK)
        fail(libraryText(MPG123_ERR));
    int encoding = 0;
    int rc = mpg123_getformat(mh_, &rate_, &channels_, &encoding);
    if (rc != MPG123_OK)
        fail(libraryText(rc));
    if (encoding != MPG123_ENC_SIGNED_16 || (channels_ != 1 && channels_ != 2) || rate_ <= 0)
        fail(notMp3);
    // A file may change its rate or channel count part-way; the stream keeps the
    // first format, so libmpg123 converts the rest to it.
    mpg123_format_none(mh_);
    mpg123_format(mh_, rate_, channels_ == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (!scan) {
        off_t length = mpg123_length(mh_);
        total_ = length > 0 ? int64_t(length) : 1;
        return;
    }
    rc = mpg123_scan(mh_);
    if (rc != MPG123_OK)
        fail(libraryText(rc));
    int64_t total = mpg123_length(mh_);
    if (mpg123_seek(mh_, 0, SEEK_SET) < 0)
        fail(libraryText(MPG123_ERR));
    // libmpg123 counts a file whose parts change rate as if all of it were
    // at one rate; what plays is each part converted to the first rate.
    // Walk the frames (without decoding them) to count that instead; the walk
    // also tells the file's end from damage.
    double converted = 0;
    bool mixed = false;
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
    if (reader_.error)
        fail(libraryText(MPG123_ERR));
    if (mixed)
        total = int64_t(converted);
    if (rc != MPG123_DONE) {
        // Damage: after it, the first frames of intact audio may not decode
        // (what they build on lay in the damage), which only decoding tells.
        // So the length is what decoding delivers, found by decoding it all.
        if (!openPart(0))
            fail(libraryText(MPG123_ERR));
        at_ = 0;
        std::vector<unsigned char> scratch(65536);
        bool end = false;
        while (!end)
            read(scratch.data(), scratch.size(), end);
        if (reader_.error)
            fail(libraryText(MPG123_ERR));
        total = at_ / int64_t(frameBytes());
    }
    if (total <= 0)
        fail(notMp3);
    total_ = total;
    exact_ = true;
    complete_ = true;
    reached_ = total * int64_t(frameBytes());
    if (!(parts_.size() > 1 ? openPart(0) : mpg123_seek(mh_, 0, SEEK_SET) >= 0))
        fail(libraryText(MPG123_ERR));
    at_ = 0;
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
    reader_.origin = offset;
    reader_.position = 0;
    return mpg123_open_handle(mh_, &reader_) == MPG123_OK;
}

// After libmpg123 has given up on damage (it resyncs over at most its limit
// of 1 kB by itself): goes on at the next run of intact frames, if any.
// Appends the part when it is new; returns false at the end.
bool Mp3Decoder::resume()
{
    const int64_t here = reader_.origin;
    const int64_t next = findFrames(here + std::max<int64_t>(reader_.position, 1));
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
    struct stat st {};
    if (::fstat(reader_.fd, &st) != 0) {
        reader_.error = errno;
        return -1;
    }
    const int64_t size = st.st_size;
    std::vector<unsigned char> block(65536 + kLookAhead);
    for (int64_t at = from; at + 4 <= size;) {
        const size_t want = size_t(std::min<int64_t>(int64_t(block.size()), size - at));
        size_t n = 0;
        while (n < want) {
            const ssize_t got = readFile(reader_, block.data() + n, want - n, at + int64_t(n));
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
        if (rc == MPG123_DONE || reader_.error || !resume()) {
            // The end, or a read of the file failed.
            failure_ = reader_.error == ECANCELED ? std::string() : readFailure();
            complete_ = complete_ || !reader_.error;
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
    if (reader_.origin != part.offset && !openPart(part.offset))
        return false;
    failure_.clear();
    if (mpg123_seek(mh_, off_t(sample - part.sample), SEEK_SET) < 0)
        return false;
    at_ = sample * frame;
    return true;
}
