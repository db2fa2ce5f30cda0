#pragma once
// Sees, in this process, which threads open, look up or close files under a
// folder, and can hold those calls as a disk that does not answer would: while
// a DiskWatch lives, every open and stat of a path that starts with `folder`,
// and every close of a descriptor of such a file, is counted with its thread
// and, while held, waits until released. A suite that uses it gets this file's
// open, stat and close in place of the C library's.
#include <string>
#include <thread>

class DiskWatch {
public:
    explicit DiskWatch(const std::string &folder);
    ~DiskWatch();   // releases whatever waits
    DiskWatch(const DiskWatch &) = delete;
    DiskWatch &operator=(const DiskWatch &) = delete;

    // Calls under the folder so far, and how many of them came from `thread`.
    int calls() const;
    int callsFrom(std::thread::id thread) const;
    // Of those calls, the closes.
    int closes() const;

    // From now on, calls under the folder wait until release().
    void hold();
    void release();
    int waiting() const;   // calls waiting now
};
