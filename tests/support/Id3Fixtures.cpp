#include "Id3Fixtures.h"

#include <algorithm>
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

std::string bigEndian(uint32_t n)
{
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame(int version, const char *id, const std::string &body)
{
    const auto size = static_cast<uint32_t>(body.size());
    return id + (version == 4 ? syncsafe(size) : bigEndian(size)) + std::string(2, '\0') + body;
}

std::string field(const std::string &text) { return (text + std::string(30, '\0')).substr(0, 30); }

} // namespace

std::string id3v2Tag(const std::string &title, const std::string &artist, const std::string &album)
{
    const std::string frames = textFrame("TIT2", title) + textFrame("TPE1", artist) + textFrame("TALB", album);
    return std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<uint32_t>(frames.size())) + frames;
}

std::string id3v2TagWithPicture(int version, const std::string &title, const std::string &artist,
                                const std::string &album, size_t pictureBytes, bool unsync)
{
    std::string picture = "\xFF\xD8\xFF\xE0";
    picture.reserve(pictureBytes);
    while (picture.size() < pictureBytes) // bytes that unsynchronisation has to escape
        picture += picture.substr(0, std::min(picture.size(), pictureBytes - picture.size()));
    picture.resize(pictureBytes);
    std::string frames = frame(version, "TIT2", std::string(1, '\0') + title)
                         + frame(version, "APIC", std::string("\0image/jpeg\0\x03\0", 14) + picture)
                         + frame(version, "TPE1", std::string(1, '\0') + artist) + frame(version, "TALB", std::string(1, '\0') + album);
    if (unsync) {
        std::string stored;
        stored.reserve(frames.size() + frames.size() / 4);
        for (char c : frames) {
            stored += c;
            if (c == '\xFF')
                stored += '\0';
        }
        frames = std::move(stored);
    }
    const char flags = unsync ? '\x80' : '\0';
    return std::string("ID3") + static_cast<char>(version) + '\0' + flags
           + syncsafe(static_cast<uint32_t>(frames.size())) + frames;
}

std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album)
{
    return "TAG" + field(title) + field(artist) + field(album) + std::string(4, '\0') + std::string(30, '\0') +
           std::string(1, '\xFF');
}
