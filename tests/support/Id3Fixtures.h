#pragma once
// ID3 tags made byte by byte, to put in front of (version 2) or behind
// (version 1) an MP3 fixture.
#include <cstddef>
#include <string>
#include <vector>

// An ID3v2.4 tag with UTF-8 text frames TIT2, TPE1 and TALB (empty ones left out).
std::string id3v2Tag(const std::string &title, const std::string &artist, const std::string &album);

// An ID3v2.3 or 2.4 tag (`version` 3 or 4) with text frames TIT2, then a JPEG
// picture (APIC) of `pictureBytes`, then TPE1 and TALB; text in Latin-1.
// `unsync`: the whole tag is stored unsynchronised (version 3 only).
std::string id3v2TagWithPicture(int version, const std::string &title, const std::string &artist,
                                const std::string &album, size_t pictureBytes, bool unsync = false);

// One frame of a version 2 tag: its id (three letters in version 2.2), its
// body, and the second byte of its flags (none in version 2.2). The bytes a
// flag adds before the body (a group byte; in 2.4 the data length) are added
// by id3v2TagOf.
struct Id3Frame {
    std::string id;
    std::string body;
    unsigned char flags = 0;
};

// A version 2.2, 2.3 or 2.4 tag of these frames. `unsync`: stored
// unsynchronised, over the whole tag before 2.4, frame by frame in 2.4 (each
// frame's flag set, and the tag's).
std::string id3v2TagOf(int version, const std::vector<Id3Frame> &frames, bool unsync = false);

// A text frame; `text` as stored: UTF-8 in version 2.4, Latin-1 before it.
Id3Frame id3Text(int version, const std::string &id, const std::string &text);

// A picture frame (APIC; PIC in version 2.2, where `mime` is a format of three
// letters such as "PNG") of picture type `type` (3: the front cover), with a
// Latin-1 description.
Id3Frame id3Picture(int version, int type, const std::string &mime, const std::string &picture,
                    const std::string &description = "");

// A picture's first bytes, by which programs tell its format.
inline const std::string JpegStart("\xFF\xD8\xFF\xE0", 4);
inline const std::string PngStart("\x89PNG\r\n\x1A\n", 8);

// `size` bytes that start with `start` and hold FF bytes that
// unsynchronisation has to escape; a different `seed`, different bytes.
std::string pictureBytes(const std::string &start, size_t size, unsigned char seed = 0);

// An ID3v1 tag: the 128 bytes at a file's end; fields are raw bytes (Latin-1),
// cut at 30 bytes and padded with NULs. A `track` other than 0 is stored as
// version 1.1 does, in the comment's last byte.
std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album, int track = 0,
                     unsigned char genre = 0xFF);
