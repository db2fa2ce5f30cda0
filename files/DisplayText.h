#pragma once
// How the program shows a name or path made of 8-bit bytes, everywhere: in the
// list's rows, in every box and message, and on the desktop's media controls.
// The bytes are decoded as UTF-8 when they are valid UTF-8, else as
// Windows-1252 (lists written on Windows used that code page), never with
// U+FFFD; a control character (a line break, a NUL) is shown by its picture
// (U+2400 ..). The bytes themselves are never changed: only what is shown is.
#include <cstddef>
#include <string>
#include <string_view>

namespace DisplayText {

// Bytes longer than HeadBytes + TailBytes + 3 are shown as the whole characters
// of their first and last bytes around "...", and only those bytes are ever
// looked at: they alone decide between UTF-8 and Windows-1252.
constexpr size_t HeadBytes = 160;
constexpr size_t TailBytes = 80;

// The text shown for the bytes, as UTF-8.
std::string of(std::string_view bytes);

// The first characters of the text shown, decoding at most `maxBytes` of the
// start and choosing UTF-8 or Windows-1252 as `of` does, as UTF-8 (for
// searching by what a row begins with without decoding all of it).
std::string start(std::string_view bytes, size_t maxBytes);

} // namespace DisplayText
