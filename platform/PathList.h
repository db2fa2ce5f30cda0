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

    // Replaces the content by the lines of a file. Throws "Cannot open file ..."
    // when it cannot be read; the content is then left as it was.
    void loadFromFile(const std::string &path);

    // Writes the whole content. The old file is replaced only after the new
    // content has been written in full and flushed, so a failed save leaves it
    // intact. Throws "Cannot create file ..." or "Stream write error".
    void saveToFile(const std::string &path) const;

    // The line rules, apart from the file: a line ends at CR, LF or CR LF; NUL
    // ends the text; a final line end adds no empty entry.
    static std::vector<std::string> splitLines(std::string_view text);
    static std::string joinLines(const std::vector<std::string> &lines);

private:
    std::vector<std::string> items_;
};

// "List index out of bounds (%d)", shared by every list of the program.
[[noreturn]] void throwIndexError(int index);

// The system's text for an errno value, without trailing blanks, line breaks or
// full stops, as the file error messages embed it.
std::string systemErrorText(int errnum);
