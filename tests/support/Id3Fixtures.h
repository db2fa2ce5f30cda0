#pragma once
// ID3 tags made byte by byte, to put in front of (version 2) or behind
// (version 1) an MP3 fixture.
#include <cstddef>
#include <string>

// An ID3v2.4 tag with UTF-8 text frames TIT2, TPE1 and TALB (empty ones left out).
std::string id3v2Tag(const std::string &title, const std::string &artist, const std::string &album);

// An ID3v2.3 or 2.4 tag (`version` 3 or 4) with text frames TIT2, then a JPEG
// picture (APIC) of `pictureBytes`, then TPE1 and TALB; text in Latin-1.
// `unsync`: the whole tag is stored unsynchronised (version 3 only).
std::string id3v2TagWithPicture(int version, const std::string &title, const std::string &artist,
                                const std::string &album, size_t pictureBytes, bool unsync = false);

// An ID3v1 tag: the 128 bytes at a file's end; fields are raw bytes (Latin-1),
// cut at 30 bytes and padded with NULs.
std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album);
