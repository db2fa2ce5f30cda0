#include "Mp3Decoder.h"

#include "PlatformError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mpg123.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string quoted(const std::string &path) { return "\"" + path + "\""; }

[[noreturn]] void failOpen(const std::string &path, int err)
{
    throw PlatformError("Cannot open " + quoted(path) + ": " + std::strerror(err));
}

} // namespace

Mp3Decoder::Mp3Decoder(const std::string &path)
{
    // A no-op since libmpg123 1.27, but older builds need it once per process.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        failOpen(path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno ? errno : EINVAL;
        ::close(fd_);
        failOpen(path, err);
    }

    int err = MPG123_OK;
    mh_ = mpg123_new(nullptr, &err);
    auto fail = [&](const std::string &why) {
        if (mh_) {
            mpg123_close(mh_);
            mpg123_delete(mh_);
        }
        ::close(fd_);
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
        const char *text = mpg123_strerror(mh_);
        return text && *text ? text : "Unknown error code";
    };

    if (mpg123_open_fd(mh_, fd_) != MPG123_OK)
        fail(libraryText(MPG123_ERR));
    int encoding = 0;
    int rc = mpg123_getformat(mh_, &rate_, &channels_, &encoding);
    if (rc != MPG123_OK)
        fail(libraryText(rc));
    if (encoding != MPG123_ENC_SIGNED_16 || (channels_ != 1 && channels_ != 2) || rate_ <= 0)
        fail(notMp3);
    // A file may change its channel count part-way; the stream keeps the first
    // format, so libmpg123 converts the rest to it.
    mpg123_format_none(mh_);
    mpg123_format(mh_, rate_, channels_ == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
    rc = mpg123_scan(mh_);
    if (rc != MPG123_OK)
        fail(libraryText(rc));
    off_t length = mpg123_length(mh_);
    if (length <= 0)
        fail(notMp3);
    total_ = length;
    if (mpg123_seek(mh_, 0, SEEK_SET) < 0)
        fail(libraryText(MPG123_ERR));
}

Mp3Decoder::~Mp3Decoder()
{
    mpg123_close(mh_);
    mpg123_delete(mh_);
    ::close(fd_);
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
    if (sample > total_)
        sample = total_;
    return mpg123_seek(mh_, off_t(sample), SEEK_SET) >= 0;
}
