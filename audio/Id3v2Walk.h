#pragma once
// The version 2 ID3 tag at the start of an MP3 file, walked frame by frame
// without reading its pictures. libmpg123 reads a tag whole into memory, and
// every picture in it, before it looks at a frame; so a big tag is cut down
// here to the text frames the player shows, and the one picture to show is
// found on the way and read on its own afterwards, up to a cap.
//
// Versions 2.2, 2.3 and 2.4: the tag-wide unsynchronisation (before 2.4) and
// the frames' own (2.4) are undone, the bytes a frame's flags add before its
// body (a group byte, a data length) left out, an extended header passed
// over. Compressed or encrypted frames are of no use here and passed over.
//
// Threads and errors: works on a descriptor the caller keeps open, through
// pread (the file position is left alone), so any thread, and several at once
// on one file; read in large blocks, through the caller's BlockReader when it
// passes one (which the rest of the file's reading can then share). Blocks on
// the disk. Nothing throws: a file with no tag, a
// damaged tag or a failed read gives what was found before it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class BlockReader;

class Id3v2Walk {
public:
    // A tag holding a big picture would cost libmpg123 its size in memory (or
    // several times it, with the decoder reading the same file). A tag up to
    // this size, header included, is handed over as it stands; a bigger one
    // is cut down.
    static constexpr int64_t WholeTagAtMost = 256 * 1024;

    // Walks the tag at the start of the file open as `fd`, if there is one;
    // with `pictures`, notes where the picture to show is stored: the front
    // cover, else the first picture. Reads the frame headers and a few bytes
    // of each picture frame (up to its picture type); the text frames too
    // when the tag is cut down.
    Id3v2Walk(int fd, bool pictures);
    Id3v2Walk(BlockReader &file, bool pictures);

    // What libmpg123 is to read in place of the file: head(), then the file
    // from byte rest() on. For a tag read as it stands (or none) head() is
    // empty and rest() is 0: the file itself. A cut-down tag keeps the title,
    // artist, album, track, album artist and genre frames (up to 64 kB each),
    // in the tag's version, with no extended header or footer and, before
    // 2.4, no unsynchronisation left. A compressed version 2.2 tag, which
    // libmpg123 cannot read either, is left out whole when it is big.
    const std::string &head() const { return head_; }
    int64_t rest() const { return rest_; }

    struct Picture {
        std::string mime;    // as the frame names it; a format of three letters ("PNG") in 2.2
        std::string bytes;   // the picture itself, never empty
    };
    // Reads the picture noted by the walk from the same file, its frame's
    // body whole and made plain. Nothing when no picture was noted (or
    // `pictures` was false), when its frame is bigger than `atMost` bytes as
    // stored, when it cannot be read, or when it holds no picture bytes.
    std::optional<Picture> readPicture(int fd, size_t atMost) const;
    std::optional<Picture> readPicture(BlockReader &file, size_t atMost) const;

private:
    void walk(BlockReader &file, bool pictures);

    // A picture frame (APIC; PIC in version 2.2), found on the way through a tag.
    struct PictureFrame {
        uint64_t at = 0;         // where its body starts, counted in the tag's body made plain
        uint32_t size = 0;       // its body's size as stored
        uint8_t formatFlags = 0; // the frame header's second flags byte
        int type = -1;           // the picture's type (3: the front cover), -1 when unreadable
    };

    std::string head_;
    int64_t rest_ = 0;
    int version_ = 0;            // 0 when there is nothing to read the picture from
    bool unsync_ = false;        // the whole tag is unsynchronised (before 2.4)
    bool framesUnsync_ = false;  // 2.4: every frame is, whatever its flags say
    int64_t size_ = 0;           // the tag's body
    std::optional<PictureFrame> picture_;
};
