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

BlockReader::Block *BlockReader::holding(int64_t at)
{
    for (int i = 0; i < 2; ++i)
        if (at >= blocks_[i].start && at < blocks_[i].start + int64_t(blocks_[i].held)) {
            recent_ = i;
            return &blocks_[i];
        }
    return nullptr;
}

// Reads the block that starts at `offset` in place of the one used longer
// ago; false (errno set) when it cannot be read, which leaves that one empty.
bool BlockReader::fill(int64_t offset)
{
    Block &block = blocks_[1 - recent_];
    if (!block.bytes)
        block.bytes = std::make_unique<unsigned char[]>(BlockBytes);
    block.held = 0;
    const ssize_t n = readDirect(block.bytes.get(), BlockBytes, offset);
    if (n < 0)
        return false;
    block.start = offset;
    block.held = size_t(n);
    recent_ = 1 - recent_;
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
        if (const Block *block = holding(at)) {
            const size_t n = std::min(bytes - done, size_t(block->start + int64_t(block->held) - at));
            std::memcpy(out + done, block->bytes.get() + (at - block->start), n);
            done += n;
            continue;
        }
        // A block shorter than asked for ended at the file's end: nothing
        // more to read there for now.
        const Block &last = blocks_[recent_];
        if (done > 0 && last.held < BlockBytes && at == last.start + int64_t(last.held))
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
        if (blocks_[recent_].held == 0)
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

int64_t BlockReader::seekTarget(int64_t position, int64_t end, off_t offset, int whence)
{
    int64_t base = 0;
    if (whence == SEEK_CUR)
        base = position;
    else if (whence == SEEK_END && end < 0)
        return -1;
    else if (whence == SEEK_END)
        base = end;
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return base + offset;
}
