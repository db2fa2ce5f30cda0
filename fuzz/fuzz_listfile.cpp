// The list file's line rules on arbitrary bytes: CR, LF and CR LF end a line,
// NUL ends the text, a final line end adds no empty entry; and what joinLines
// writes, splitLines reads back unchanged.
#include "PathList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The same rules one byte at a time, independent of the library's searching.
std::vector<std::string> referenceSplit(std::string_view text)
{
    std::vector<std::string> lines;
    std::string current;
    bool open = false;      // a line has begun and not yet ended
    bool afterCr = false;   // the previous byte was a CR
    for (char c : text) {
        if (c == '\0')
            break;
        if (c == '\n' && afterCr) {
            afterCr = false;
            continue;
        }
        afterCr = c == '\r';
        if (c == '\r' || c == '\n') {
            lines.push_back(current);
            current.clear();
            open = false;
        } else {
            current += c;
            open = true;
        }
    }
    if (open)
        lines.push_back(current);
    return lines;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> lines = PathList::splitLines(text);
    check(lines == referenceSplit(text));

    for (const std::string &line : lines)
        check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);

    // Every line is free of CR, LF and NUL, so the round trip must be exact.
    const std::string joined = PathList::joinLines(lines);
    check(PathList::splitLines(joined) == lines);
    check(PathList::joinLines(PathList::splitLines(joined)) == joined);
    return 0;
}
