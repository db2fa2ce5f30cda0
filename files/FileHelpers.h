#pragma once
// Small file-system helpers for 8-bit paths.
#include <string>
#include <string_view>

namespace FileHelpers {

// The folder of the running executable (links resolved), ending with '/'.
// Computed anew on every call.
std::string executableDirectory();

// The folder of the list file ("Lista.txt") and the picture, ending with '/':
// the executable's folder when the user may write there (a per-user install)
// or a list file is there already, else the user's data folder for the
// player, $XDG_DATA_HOME/corvanta/
// (~/.local/share/corvanta/ when XDG_DATA_HOME is unset, empty or relative),
// which it does not create: the save does. The executable's folder when neither
// variable names an absolute folder. Computed anew on every call; looks at
// nothing but the executable's folder (an access() and an lstat()), so it
// never blocks on a remote user database.
std::string listFileDirectory();

// The text after the last '\', ':' or '/' of a path; the whole path if none.
std::string fileNamePart(std::string_view path);
// The same, where it lies in `path`.
std::string_view fileNameView(std::string_view path);

// True when the path names an existing regular file (links followed). A named
// pipe, device, socket or folder is not one. Never blocks on what it names.
bool fileExists(const std::string &path);

// Opens a regular file for reading without ever blocking on what the path
// names: a named pipe or device is looked at, not waited on. Returns the
// descriptor (close-on-exec, blocking reads), or -1 with `why` set to the
// reason for the user: the system's text for the failure, or "Not a regular
// file" for a pipe, device or socket ("Is a directory" for a folder).
int openRegularFile(const std::string &path, std::string &why);

// A path as error messages quote it, as UTF-8: shown as every name is
// (DisplayText), whole when it is short, else its first and last characters
// around "..." so that no message grows beyond a few hundred characters,
// whatever a list file holds.
std::string pathForMessage(const std::string &path);

// Closes a descriptor on a thread of its own and returns at once (-1: nothing),
// for a caller that must not wait on the disk: the last close of a file on a
// network file system may wait for its server (FUSE asks its daemon). The
// descriptor is no longer the caller's.
void closeAside(int fd);

// Closes a descriptor on every path out of a scope; -1 holds nothing.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

} // namespace FileHelpers
