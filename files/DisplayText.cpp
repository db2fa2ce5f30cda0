#include "DisplayText.h"

#include <algorithm>

namespace DisplayText {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). With `openEnd`, a sequence cut off by the end of
// the bytes counts as well-formed: the bytes after it were not looked at.
bool isUtf8(const unsigned char *p, size_t n, bool openEnd)
{
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c == 0xE0)
            length = 3, low = 0xA0;
        else if (c == 0xED)
            length = 3, high = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF)
            length = 3;
        else if (c == 0xF0)
            length = 4, low = 0x90;
        else if (c == 0xF4)
            length = 4, high = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3)
            length = 4;
        else
            return false;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= n)
                return openEnd;
            const unsigned char d = p[i + k];
            if (k == 1 ? (d < low || d > high) : !isContinuation(d))
                return false;
        }
        i += length;
    }
    return true;
}

// The length of `n` bytes of UTF-8 without a sequence cut off at their end.
size_t wholeCharacters(const unsigned char *p, size_t n)
{
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = p[n - back];
        if (isContinuation(c))
            continue;
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        return length > back ? n - back : n;
    }
    return n;
}

// Windows-1252: Latin-1 but for 0x80 .. 0x9F. The five bytes that code page
// leaves unassigned map to the control characters of the same value, as
// Windows itself decodes them, so that no byte is ever lost to U+FFFD.
void appendWindows1252(std::string &out, const unsigned char *p, size_t n)
{
    static const char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = (p[i] >= 0x80 && p[i] < 0xA0) ? high[p[i] - 0x80] : char16_t(p[i]);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
}

struct Shown {
    size_t head, tail; // bytes shown from the start and from the end; tail 0: all of them
    bool utf8;
};

// What of the bytes is shown and how it is decoded, looking at no more bytes
// than are shown.
Shown shownPart(const unsigned char *p, size_t n)
{
    if (n <= HeadBytes + TailBytes + 3)
        return {n, 0, isUtf8(p, n, false)};
    size_t tail = TailBytes;
    const bool utf8 = isUtf8(p, HeadBytes, true) && [&] {
        // The end starts at a character, not inside one.
        for (int k = 0; k < 3 && isContinuation(p[n - tail]); ++k)
            --tail;
        return isUtf8(p + n - tail, tail, false);
    }();
    if (!utf8)
        return {HeadBytes, TailBytes, false};
    return {wholeCharacters(p, HeadBytes), tail, true};
}

// A control character (a line break, a NUL) would break the line it is shown
// on, or end the text early: it is shown by its picture (U+2400 ..).
void appendPictures(std::string &out, size_t from)
{
    for (size_t i = from; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
        const char16_t picture = c == 0x7F ? 0x2421 : char16_t(0x2400 + c);
        const char utf8[3] = {char(0xE0 | (picture >> 12)), char(0x80 | ((picture >> 6) & 0x3F)),
                              char(0x80 | (picture & 0x3F))};
        out.replace(i, 1, utf8, 3);
        i += 2;
    }
}

void append(std::string &out, const unsigned char *p, size_t n, bool utf8)
{
    const size_t from = out.size();
    if (utf8)
        out.append(reinterpret_cast<const char *>(p), n);
    else
        appendWindows1252(out, p, n);
    appendPictures(out, from);
}

} // namespace

std::string of(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const Shown shown = shownPart(p, bytes.size());
    std::string text;
    text.reserve(shown.head + shown.tail + 3);
    append(text, p, shown.head, shown.utf8);
    if (shown.tail != 0) {
        text += "...";
        append(text, p + bytes.size() - shown.tail, shown.tail, shown.utf8);
    }
    return text;
}

std::string start(std::string_view bytes, size_t maxBytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const Shown shown = shownPart(p, bytes.size());
    size_t n = std::min({bytes.size(), maxBytes, shown.head});
    if (shown.utf8)
        n = wholeCharacters(p, n);
    std::string text;
    append(text, p, n, shown.utf8);
    return text;
}

} // namespace DisplayText
