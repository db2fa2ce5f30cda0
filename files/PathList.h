#pragma once
// An ordered list of 8-bit strings (full paths), 0-based, duplicates allowed, and
// its text file: one entry per line, each followed by CR LF. The entries are
// kept as folder and name part (PathStore): a million paths cost their name
// parts' bytes, their folders' once, and 8 bytes more each.
#include "PathStore.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class PathList {
public:
    int count() const { return static_cast<int>(items_.size()); }
    std::string get(int index) const;          // throws the index error outside 0 .. count-1
    // The entry's file name part (after its last '\\', ':' or '/') where it
    // lies, valid until the list changes; throws as get().
    std::string_view namePart(int index) const;
    // Every entry's name part as it is now, held without a copy; later changes
    // to the list leave it as it was.
    PathStore::NameParts nameParts() const { return items_.nameParts(); }
    void append(std::string_view item);
    void remove(int index);                    // later entries move down; throws the index error

    // Replaces the content by the lines of a file, byte for byte. Blocks on the
    // disk; never on what a path names: a named pipe, device or socket is
    // refused at once. Throws "Cannot open file ..." (the path elided when
    // long) when it cannot be opened or read; the content is then left as it
    // was, and the file is remembered as unread (see saveToFile).
    void loadFromFile(const std::string &path);

    // Writes the whole content, blocking on the disk. Throws "Cannot create
    // file ..." (the path elided when long) or "Stream write error".
    // - The new content goes to a temporary file beside the list file, named
    //   ".<name>.corvanta-save-XXXXXX" and locked while it is written; it
    //   replaces the file by rename only once written in full and flushed
    //   (fsync), so a failed save, a failed flush included, leaves the old file
    //   intact. The folder is flushed after the rename, so that a crash just
    //   after the save cannot undo it; a failing folder flush is not reported
    //   (the new file is in place by then). Leftovers of a save that was killed
    //   (unlocked files of that name) are removed by the next save; the file of
    //   a save still running is locked, and left alone.
    // - An existing file the user may not write is refused ("Permission
    //   denied"); a symbolic link is written through to its target, which is
    //   replaced beside itself, so the link stays a link. When no file can be
    //   created beside a writable target, the target is written in place:
    //   the whole new list's space is reserved first (posix_fallocate), and
    //   a save that cannot have it ("Stream write error") leaves the old file
    //   byte for byte; only a write that fails after that (a disk error) can
    //   leave it part old, part new.
    // - The new file keeps the old one's permissions, else 0666 less umask,
    //   and its owner may always read and write it (0600 is added; the other
    //   bits stay as they were). A file written in place gets the same, when
    //   it is the user's own.
    // - A file that loadFromFile could not read is not written over: once the
    //   new file is complete, the old one (or the link) is kept aside as the
    //   new one takes its place, under the first of path + ".bak", ".bak.1",
    //   ".bak.2", ... that names nothing (see keptAsideName). A name that is
    //   taken is never written over: every list kept aside stays.
    void saveToFile(const std::string &path);

    // The file loadFromFile last failed to read and no save has kept aside
    // yet; empty when there is none.
    const std::string &unreadFile() const { return unreadFile_; }

    // The name under which saveToFile(unreadFile()) would keep the unread file
    // aside if it ran now: the first of unreadFile() + ".bak", ".bak.1",
    // ".bak.2", ... that names nothing at the moment of the call (a dangling
    // link counts as a name). Empty when there is no unread file, or when
    // unreadFile() itself names nothing any more (nothing would be kept). A
    // file made under that name before the save moves the save on to the
    // next free number. Only looks names up (lstat); changes nothing.
    std::string keptAsideName() const;

    // What a save calls to flush a descriptor to the disk: the new file
    // before its rename, its folder after it. Empty means fsync; tests put in
    // their own (returning -1 with errno set to fail). Set only while no save
    // runs.
    static inline std::function<int(int fd)> syncToDisk;

    // True when the list file can hold the path as one entry: it has no CR, LF
    // or NUL, which would cut it into other entries when read back.
    static bool canHold(std::string_view path);
    // Throws, in the program's words, for a path the list file cannot hold.
    static void requireHoldable(const std::string &path);

    // The line rules, apart from the file: a line ends at CR, LF or CR LF; NUL
    // ends the text; a final line end adds no empty entry.
    static std::vector<std::string> splitLines(std::string_view text);
    static std::string joinLines(const std::vector<std::string> &lines);

private:
    PathStore items_;
    std::string unreadFile_;
};

// The system's text for an errno value, without trailing blanks, line breaks or
// full stops, as the file error messages embed it.
std::string systemErrorText(int errnum);
