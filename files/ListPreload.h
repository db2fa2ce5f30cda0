#pragma once
// Reads a list file on a thread of its own while the rest of the program
// starts (the toolkit, the window's widgets), so that a long list is read by
// the time the window asks for it. One at a time in the process: the window
// asks through take(), which waits for the reading to end and hands the list
// over only when the file is still the one that was read (the same file,
// size, modification and change times before the reading, after it, and at
// the moment of the call). Otherwise, when the reading failed, or when no
// reading of that path is under way, take() gives nothing, and the caller
// reads the file itself (meeting its errors there).
#include "PathList.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>

class ListPreload {
public:
    explicit ListPreload(std::string path);
    ~ListPreload(); // waits for a reading that nobody took
    ListPreload(const ListPreload &) = delete;
    ListPreload &operator=(const ListPreload &) = delete;

    // The list read from `path` by the preload under way, if any; see above.
    // Once only.
    static std::optional<PathList> take(const std::string &path);

    // Waits for the reading to end, taking nothing.
    void finish();

private:
    void read();

    std::string path_;
    std::optional<PathList> list_;   // written by the reading thread until it is joined
    struct stat before_ {};
    std::thread reader_;
};
