#include "Mp3Decoder.h"

#include "FileHelpers.h"
#include "PlatformError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mpg123.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string quoted(const std::string &path) { return "\"" + FileHelpers::pathForMessage(path) + "\""; }

ssize_t readAt(void *handle, void *buf, size_t bytes)
{
    auto *r = static_cast<Mp3Decoder::Reader *>(handle);
    if (r->cancel && r->cancel->load(std::memory_order_relaxed)) {
        errno = ECANCELED;
        return -1;
    }
    ssize_t n;
    do
        n = ::pread(r->fd, buf, bytes, off_t(r->position));
    while (n < 0 && errno == EINTR);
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
        base = st.st_size;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    r->position = base + offset;
    return off_t(r->position);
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

void Mp3Decoder::init(const std::string &path, bool scan)
{
    // A no-op since libmpg123 1.27, but older builds need it once per process.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    auto fail = [&](const std::string &why) {
        if (mh_) {
            mpg123_close(mh_);
            mpg123_delete(mh_);
        }
        if (ownFd_ >= 0)
            ::close(ownFd_);
        throw PlatformError("Cannot play " + quoted(path) + ": " + why);
    };
    if (!mh_)
        fail(mpg123_plain_strerror(err));

    // Library chatter must not reach the terminal; errors come back as texts.
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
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
    if (scan) {
        rc = mpg123_scan(mh_);
        if (rc != MPG123_OK)
            fail(libraryText(rc));
        off_t length = mpg123_length(mh_);
        if (length <= 0)
            fail(notMp3);
        total_ = length;
        exact_ = true;
        if (mpg123_seek(mh_, 0, SEEK_SET) < 0)
            fail(libraryText(MPG123_ERR));
        // libmpg123 counts a file whose parts change rate as if all of it were
        // at one rate; what plays is each part converted to the first rate.
        // Walk the frames (without decoding them) to count that instead.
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
        if (reader_.cancel && reader_.cancel->load())
            fail(libraryText(MPG123_ERR));
        if (mixed)
            total_ = int64_t(converted);
        if (mpg123_seek(mh_, 0, SEEK_SET) < 0)
            fail(libraryText(MPG123_ERR));
    } else {
        off_t length = mpg123_length(mh_);
        total_ = length > 0 ? int64_t(length) : 1;
    }
}

Mp3Decoder::~Mp3Decoder()
{
    mpg123_close(mh_);
    mpg123_delete(mh_);
    if (ownFd_ >= 0)
        ::close(ownFd_);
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
        if (rc == MPG123_NEW_FORMAT)
            continue;   // the format table allows only what the stream already uses
        if (rc != MPG123_OK || done == 0) {
            // MPG123_DONE, or a damaged frame the library cannot get past: what
            // was decodable has been played.
            end = true;
            break;
        }
    }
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
    return mpg123_seek(mh_, off_t(sample), SEEK_SET) >= 0;
}
