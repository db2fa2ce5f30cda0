#pragma once
// Reads that fail as on a failing disk or a drive pulled out, in this process:
// while a ReadFault lives, every pread of a file whose path ends with `suffix`
// fails with `error` (EIO by default); other files read as usual. Given a
// stretch of bytes, only a read that takes in one of them fails, as at a bad
// spot of a disk: what lies before and after it still reads.
//
// And a count of read calls: while a ReadCount lives, it notes every pread
// of a file whose path ends with its suffix (how many bytes each asked for).
//
// A suite that uses either gets this file's pread in place of the C library's.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class ReadFault {
public:
    explicit ReadFault(const std::string &suffix, int error = EIO);
    // Only reads that take in a byte from `from` up to (not including) `to`.
    ReadFault(const std::string &suffix, int error, int64_t from, int64_t to = std::numeric_limits<int64_t>::max());
    ~ReadFault();
    ReadFault(const ReadFault &) = delete;
    ReadFault &operator=(const ReadFault &) = delete;
};

class ReadCount {
public:
    explicit ReadCount(const std::string &suffix);
    ~ReadCount();
    ReadCount(const ReadCount &) = delete;
    ReadCount &operator=(const ReadCount &) = delete;

    struct Call {
        int64_t offset;
        size_t bytes;   // asked for
    };
    std::vector<Call> calls() const;   // in the order they were made
};
