#include "Id3Fixtures.h"

#include <cstdint>

namespace {

std::string syncsafe(uint32_t n)
{
    return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
            static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

std::string textFrame(const char *id, const std::string &text)
{
    if (text.empty())
        return {};
    const std::string body = "\x03" + text; // encoding 3: UTF-8
    return id + syncsafe(static_cast<uint32_t>(body.size())) + std::string(2, '\0') + body;
}

std::string field(const std::string &text) { return (text + std::string(30, '\0')).substr(0, 30); }

} // namespace

std::string id3v2Tag(const std::string &title, const std::string &artist, const std::string &album)
{
    const std::string frames = textFrame("TIT2", title) + textFrame("TPE1", artist) + textFrame("TALB", album);
    return std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<uint32_t>(frames.size())) + frames;
}

std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album)
{
    return "TAG" + field(title) + field(artist) + field(album) + std::string(4, '\0') + std::string(30, '\0') +
           std::string(1, '\xFF');
}
