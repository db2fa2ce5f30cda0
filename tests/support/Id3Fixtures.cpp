/*
 * Builds tags as byte strings from the inside out: frame bodies first, then each frame's header
 * with the body's size, then the ten-byte tag header with the size of all frames. Sizes are
 * syncsafe in the tag header and in version 2.4 frames, plain big-endian in older frames.
 * Unsynchronisation puts a NUL after every FF, and which sizes count those NULs depends on whether
 * it happens before or after the size is written.
 */
#include "Id3Fixtures.h"

#include <algorithm>
#include <cstdint>

namespace {

// Seven bits go into each byte, so the top bit stays clear: 300 becomes 00 00 02 2C. Bits above
// the 28th are lost.
std::string syncsafe(uint32_t n)
{
    return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
            static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

std::string textFrame(const char *id, const std::string &text)
{
    if (text.empty())
        return {};
    // The encoding byte counts towards the frame's size: "abc" gives 4.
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

// Pads before cutting, so 3 bytes get 27 NULs, 35 lose their last 5, and a text of 30 or more has
// no NUL at its end.
std::string field(const std::string &text) { return (text + std::string(30, '\0')).substr(0, 30); }

} // namespace

std::string id3v2Tag(const std::string &title, const std::string &artist, const std::string &album)
{
    const std::string frames = textFrame("TIT2", title) + textFrame("TPE1", artist) + textFrame("TALB", album);
    // The length is given because the literal holds NULs, at the first of which it would otherwise
    // end.
    return std::string("ID3\x04\x00\x00", 6) + syncsafe(static_cast<uint32_t>(frames.size())) + frames;
}

std::string id3v2TagWithPicture(int version, const std::string &title, const std::string &artist,
                                const std::string &album, size_t pictureBytes, bool unsync)
{
    std::string picture = "\xFF\xD8\xFF\xE0";
    picture.reserve(pictureBytes);
    // Doubles the picture until the last step, which takes just what is missing: for 10 bytes the
    // size goes 4, 8, 10. The resize below matters when fewer than 4 are asked for.
    while (picture.size() < pictureBytes) // bytes that unsynchronisation has to escape
        picture += picture.substr(0, std::min(picture.size(), pictureBytes - picture.size()));
    picture.resize(pictureBytes);
    // The 14 bytes before the picture are the encoding, the MIME type with its NUL, picture type 3
    // and an empty description's NUL.
    std::string frames = frame(version, "TIT2", std::string(1, '\0') + title)
                         + frame(version, "APIC", std::string("\0image/jpeg\0\x03\0", 14) + picture)
                         + frame(version, "TPE1", std::string(1, '\0') + artist) + frame(version, "TALB", std::string(1, '\0') + album);
    // The frame sizes are already written and keep counting the unescaped bytes; only the tag's
    // size, taken afterwards, includes the added NULs.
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

std::string id3v2TagOf(int version, const std::vector<Id3Frame> &frames, bool unsync)
{
    auto unsynchronised = [](const std::string &bytes) {
        std::string stored;
        stored.reserve(bytes.size() + bytes.size() / 4);
        for (char c : bytes) {
            stored += c;
            if (c == '\xFF')
                stored += '\0';
        }
        return stored;
    };
    std::string stored;
    for (const Id3Frame &f : frames) {
        if (version == 2) {
            const auto size = static_cast<uint32_t>(f.body.size());
            // Version 2.2 headers have a three-byte size and no flags, so the top byte is dropped:
            // 300 is stored as 00 01 2C.
            stored += f.id + bigEndian(size).substr(1) + f.body;
            continue;
        }
        unsigned char flags = f.flags;
        std::string body = f.body;
        if (version == 4 && unsync) {
            flags |= 0x02;
            body = unsynchronised(body);
        }
        // These bytes go in after the escaping and need none themselves, being all below 80. The
        // data length is that of the body before escaping: FF E0 with flag 01, unsynchronised, is
        // stored as FF 00 E0 behind a length of 2, and the frame's size is 4 + 3 = 7.
        std::string added;
        if (version == 4) {
            if (flags & 0x40)
                added += '\x07'; // the group
            if (flags & 0x01)
                added += syncsafe(static_cast<uint32_t>(f.body.size()));
        } else if (flags & 0x20) {
            added += '\x07';
        }
        body = added + body;
        const auto size = static_cast<uint32_t>(body.size());
        stored += f.id + (version == 4 ? syncsafe(size) : bigEndian(size)) + '\0' + static_cast<char>(flags) + body;
    }
    // Before 2.4 the escaping also covers the frame headers, so it has to wait until all frames
    // are joined.
    if (unsync && version < 4)
        stored = unsynchronised(stored);
    const char tagFlags = unsync ? '\x80' : '\0';
    return std::string("ID3") + static_cast<char>(version) + '\0' + tagFlags
           + syncsafe(static_cast<uint32_t>(stored.size())) + stored;
}

Id3Frame id3Text(int version, const std::string &id, const std::string &text)
{
    return {id, (version == 4 ? "\x03" : std::string(1, '\0')) + text};
}

Id3Frame id3Picture(int version, int type, const std::string &mime, const std::string &picture,
                    const std::string &description)
{
    const std::string format = version == 2 ? mime.substr(0, 3) : mime + '\0';
    return {version == 2 ? "PIC" : "APIC",
            std::string(1, '\0') + format + static_cast<char>(type) + description + '\0' + picture};
}

std::string pictureBytes(const std::string &start, size_t size, unsigned char seed)
{
    std::string block(4093, '\0'); // repeated whole: megabytes are made at once
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i % 7 == 0 ? 0xFF : (i * 31 + seed) & 0xFF);
    // Whole blocks overshoot and are cut back: 5000 bytes after an 8-byte start grow to 4101, then
    // 8194, which the extra block in the reserve leaves room for.
    std::string bytes = start;
    bytes.reserve(size + block.size());
    while (bytes.size() < size)
        bytes += block;
    bytes.resize(size);
    return bytes;
}

std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album, int track,
                     unsigned char genre)
{
    // Byte 28 stays NUL; that NUL before a non-zero last byte is what marks version 1.1.
    std::string comment(30, '\0');
    comment[29] = static_cast<char>(track);
    return "TAG" + field(title) + field(artist) + field(album) + std::string(4, '\0') + comment +
           std::string(1, static_cast<char>(genre));
}
