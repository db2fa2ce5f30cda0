#pragma once
// Reads an open file in large blocks. libmpg123 asks for a few bytes at a time
// (a frame's header, then its body: two requests per frame), and so does a
// walk of a tag; on a network share each read call costs a round trip, so
// every read of a track goes through one of these, which reads at least
// BlockBytes per call and serves the small requests from what it holds: the
// last two blocks read, so that a look at the file's end (for a version 1
// tag) does not cost the start of the file a second read.
//
// Threads: one reader is used by one thread at a time. Readers share nothing,
// not even a lock: several may read the same descriptor at once (pread, each
// with its own buffer and positions), so one track's reads never wait behind
// another's. Every call but error() and fd() may wait on the disk.
//
// Errors: a block that cannot be read whole (a bad spot on a failing disk)
// is retried as exactly the bytes asked for, so that what lies before a bad
// spot still reads; only a request that itself cannot be read fails.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

class BlockReader {
public:
    static constexpr size_t BlockBytes = 64 * 1024;

    // `fd` stays the caller's and must outlive the reader. While `cancel` is
    // set, every read fails with ECANCELED, also one the buffer could serve.
    explicit BlockReader(int fd, const std::atomic<bool> *cancel = nullptr);
    BlockReader(const BlockReader &) = delete;
    BlockReader &operator=(const BlockReader &) = delete;

    int fd() const { return fd_; }

    // Copies up to `bytes` of the file from `offset` on into buf and returns
    // how many: fewer only at the file's end or where reading failed part-way,
    // 0 at the end. -1 when nothing could be read, with errno set, and error()
    // set to it when it was not set yet.
    ssize_t read(void *buf, size_t bytes, int64_t offset);

    // The file's size now (fstat); -1 with error() set when it cannot be had.
    int64_t size();

    // Where an lseek-style seek of a stream read through a reader lands: from
    // `position`, or from the stream's `end` (-1 when it cannot be had), as
    // `whence` says. -1 when it cannot, with errno set for a place before
    // the start. For the read callbacks given to libmpg123.
    static int64_t seekTarget(int64_t position, int64_t end, off_t offset, int whence);

    // The errno of the first read that failed since the last clearError(); 0
    // when none did. ECANCELED for a read refused while cancelled.
    int error() const { return error_; }
    void clearError() { error_ = 0; }

private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;   // allocated when first filled
        int64_t start = 0;   // where its bytes begin in the file
        size_t held = 0;     // how many it holds
    };
    ssize_t readDirect(void *buf, size_t bytes, int64_t offset);
    Block *holding(int64_t at);
    bool fill(int64_t offset);

    int fd_;
    const std::atomic<bool> *cancel_;
    Block blocks_[2];
    int recent_ = 0;          // the block used last
    int64_t badBlock_ = -1;   // where the last block that failed to read begins
    int error_ = 0;
};
