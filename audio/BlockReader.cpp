#include "BlockReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

BlockReader::BlockReader(int fd, const std::atomic<bool> *cancel) : fd_(fd), cancel_(cancel) {}

ssize_t BlockReader::readDirect(void *buf, size_t bytes, int64_t offset)
{
    ssize_t n;
    do
        n = ::pread(fd_, buf, bytes, off_t(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

// Reads the block that starts at `offset`; false (errno set) when it cannot be
// read, which leaves the reader holding nothing.
bool BlockReader::fill(int64_t offset)
{
    if (!block_)
        block_ = std::make_unique<unsigned char[]>(BlockBytes);
    held_ = 0;
    const ssize_t n = readDirect(block_.get(), BlockBytes, offset);
    if (n < 0)
        return false;
    start_ = offset;
    held_ = size_t(n);
    return true;
}

ssize_t BlockReader::read(void *buf, size_t bytes, int64_t offset)
{
    auto fail = [this](int err) -> ssize_t {
        if (!error_)
            error_ = err;
        errno = err;
        return -1;
    };
    if (cancel_ && cancel_->load(std::memory_order_relaxed))
        return fail(ECANCELED);
    if (offset < 0)
        return fail(EINVAL);
    auto *out = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < bytes) {
        const int64_t at = offset + int64_t(done);
        if (at >= start_ && at < start_ + int64_t(held_)) {
            const size_t n = std::min(bytes - done, size_t(start_ + int64_t(held_) - at));
            std::memcpy(out + done, block_.get() + (at - start_), n);
            done += n;
            continue;
        }
        // A block shorter than asked for ended at the file's end: nothing
        // more to read there for now.
        if (done > 0 && held_ < BlockBytes && at == start_ + int64_t(held_))
            break;
        const size_t want = bytes - done;
        if (want >= BlockBytes) {
            // Big enough on its own: straight into the caller's buffer.
            const ssize_t n = readDirect(out + done, want, at);
            if (n < 0)
                return done > 0 ? ssize_t(done) : fail(errno);
            done += size_t(n);
            break;   // the end, or as much as the system gave at once
        }
        const bool nearBadSpot = badBlock_ >= 0 && at >= badBlock_ && at < badBlock_ + int64_t(BlockBytes);
        if (nearBadSpot || !fill(at)) {
            // A bad spot may lie past what is asked for: read only that (and
            // do not ask the disk for that block again, which may take it
            // seconds each time).
            if (!nearBadSpot)
                badBlock_ = at;
            const ssize_t n = readDirect(out + done, want, at);
            if (n < 0)
                return done > 0 ? ssize_t(done) : fail(errno);
            done += size_t(n);
            break;
        }
        if (held_ == 0)
            break;   // the file's end
    }
    return ssize_t(done);
}

int64_t BlockReader::size()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        if (!error_)
            error_ = errno;
        return -1;
    }
    return int64_t(st.st_size);
}

void BlockReader::release()
{
    block_.reset();
    held_ = 0;
}
