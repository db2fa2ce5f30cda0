#pragma once
// An ordered list of 8-bit strings (full paths), 0-based, duplicates allowed, and
// its text file: one entry per line, each followed by CR LF.
#include <string>
#include <string_view>
#include <vector>

class PathList {
public:
    int count() const { return static_cast<int>(items_.size()); }
    const std::string &get(int index) const;   // throws the index error outside 0 .. count-1
    void append(std::string item);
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
    //   replaces the file by rename only once written in full and flushed, so
    //   a failed save leaves the old file intact. Leftovers of a save that was
    //   killed (unlocked files of that name) are removed by the next save.
    // - An existing file the user may not write is refused ("Permission
    //   denied"); a symbolic link is written through to its target, which is
    //   replaced beside itself, so the link stays a link. When no file can be
    //   created beside a writable target, the target is written in place
    //   (then, and only then, a failed save can leave it cut short).
    // - The new file keeps the old one's permissions, else 0666 less umask.
    // - A file that loadFromFile could not read is not written over: once the
    //   new file is complete, the old one (or the link) is kept aside as
    //   path + ".bak" as the new one takes its place.
    void saveToFile(const std::string &path);

    // The file loadFromFile last failed to read and no save has kept aside
    // yet; empty when there is none.
    const std::string &unreadFile() const { return unreadFile_; }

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
    std::vector<std::string> items_;
    std::string unreadFile_;
};

// "List index out of bounds (%d)", shared by every list of the program.
[[noreturn]] void throwIndexError(int index);

// The system's text for an errno value, without trailing blanks, line breaks or
// full stops, as the file error messages embed it.
std::string systemErrorText(int errnum);
