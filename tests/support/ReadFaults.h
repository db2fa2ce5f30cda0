#pragma once
// Reads that fail as on a failing disk or a drive pulled out, in this process:
// while a ReadFault lives, every pread of a file whose path ends with `suffix`
// fails with `error` (EIO by default); other files read as usual. A suite that
// uses it gets this file's pread in place of the C library's.
#include <cerrno>
#include <string>

class ReadFault {
public:
    explicit ReadFault(const std::string &suffix, int error = EIO);
    ~ReadFault();
    ReadFault(const ReadFault &) = delete;
    ReadFault &operator=(const ReadFault &) = delete;
};
