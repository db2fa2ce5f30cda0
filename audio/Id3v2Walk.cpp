#include "Id3v2Walk.h"

#include "BlockReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unistd.h>

namespace {

// A text frame bigger than this is no title: left out of a cut-down tag.
constexpr uint32_t TextFrameAtMost = 64 * 1024;

ssize_t readFully(BlockReader &file, void *buf, size_t bytes, int64_t offset)
{
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = file.read(static_cast<char *>(buf) + done, bytes - done, offset + int64_t(done));
        if (n <= 0)
            return n < 0 ? -1 : ssize_t(done);
        done += size_t(n);
    }
    return ssize_t(done);
}

uint32_t syncsafe(const unsigned char *b) { return uint32_t(b[0]) << 21 | uint32_t(b[1]) << 14 | uint32_t(b[2]) << 7 | b[3]; }
uint32_t bigEndian(const unsigned char *b, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

// The body of a version 2 tag, read in order, undoing the tag-wide
// unsynchronisation (an FF 00 pair stands for FF) of versions 2.2 and 2.3.
class TagBody {
public:
    TagBody(BlockReader &file, int64_t offset, int64_t bytes, bool unsync)
        : file_(file), at_(offset), end_(offset + bytes), unsync_(unsync) {}

    // Fills out with the next n bytes; false when the tag ends first.
    bool get(unsigned char *out, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            int c = next();
            if (c < 0)
                return false;
            if (unsync_ && c == 0xFF && peek() == 0)
                next();
            out[i] = static_cast<unsigned char>(c);
            ++done_;
        }
        return true;
    }
    // Passes over n bytes: without reading them when the tag is stored plain.
    bool skip(uint64_t n)
    {
        if (!unsync_) {
            done_ += n;
            const int64_t buffered = int64_t(fill_ - pos_);
            if (int64_t(n) <= buffered) {
                pos_ += size_t(n);
                return true;
            }
            at_ += int64_t(n) - buffered;
            pos_ = fill_ = 0;
            return at_ <= end_;
        }
        unsigned char sink[4096];
        while (n > 0) {
            const size_t step = size_t(std::min<uint64_t>(n, sizeof sink));
            if (!get(sink, step))
                return false;
            n -= step;
        }
        return true;
    }
    // The bytes got and passed over so far, as the frames count them.
    uint64_t position() const { return done_; }

private:
    int peek()
    {
        if (pos_ == fill_ && !refill())
            return -1;
        return buffer_[pos_];
    }
    int next()
    {
        const int c = peek();
        if (c >= 0)
            ++pos_;
        return c;
    }
    bool refill()
    {
        const int64_t want = std::min<int64_t>(int64_t(sizeof buffer_), end_ - at_);
        if (want <= 0)
            return false;
        const ssize_t n = readFully(file_, buffer_, size_t(want), at_);
        if (n <= 0)
            return false;
        at_ += n;
        pos_ = 0;
        fill_ = size_t(n);
        return true;
    }

    BlockReader &file_;
    int64_t at_, end_;   // the next byte to read into the buffer; the tag's end
    bool unsync_;
    unsigned char buffer_[65536];
    size_t pos_ = 0, fill_ = 0;
    uint64_t done_ = 0;
};

// The version 2.4 flags of a frame's format: bytes added before the body
// (a group byte, a data length), and bodies this reader cannot use.
constexpr uint8_t V4Grouped = 0x40, V4Compressed = 0x08, V4Encrypted = 0x04, V4Unsync = 0x02, V4Length = 0x01;
// Version 2.3: compressed, encrypted, grouped.
constexpr uint8_t V3Compressed = 0x80, V3Encrypted = 0x40, V3Grouped = 0x20;

// A frame's body as stored, made plain: the bytes added before it left out
// and a version 2.4 frame's unsynchronisation undone. False for a body this
// reader cannot use (compressed or encrypted).
bool plainBody(int version, uint8_t flags, bool tagUnsync, std::string &body)
{
    size_t added = 0;
    bool unsync = false;
    if (version == 4) {
        if (flags & (V4Compressed | V4Encrypted))
            return false;
        added = (flags & V4Grouped ? 1 : 0) + (flags & V4Length ? 4 : 0);
        unsync = (flags & V4Unsync) || tagUnsync;   // some writers set only the tag's flag
    } else if (version == 3) {
        if (flags & (V3Compressed | V3Encrypted))
            return false;
        added = flags & V3Grouped ? 1 : 0;
    }
    body.erase(0, std::min(added, body.size()));
    if (unsync) {
        size_t out = 0;
        for (size_t i = 0; i < body.size(); ++i) {
            body[out++] = body[i];
            if (body[i] == '\xFF' && i + 1 < body.size() && body[i + 1] == '\0')
                ++i;
        }
        body.resize(out);
    }
    return true;
}

// What a picture frame's body holds: text encoding, MIME type (a format of
// three letters in version 2.2), picture type, description, then the picture.
struct PictureFields {
    std::string mime;
    int type = -1;
    std::string_view data;   // empty when the description runs to the end
};

PictureFields pictureFields(std::string_view b, bool v22)
{
    PictureFields fields;
    if (b.empty())
        return fields;
    const unsigned char encoding = static_cast<unsigned char>(b[0]);
    size_t i = 1;
    if (v22) {
        if (b.size() < 4)
            return fields;
        fields.mime = std::string(b.substr(1, 3));
        i = 4;
    } else {
        const size_t nul = b.find('\0', i);
        if (nul == std::string_view::npos)
            return fields;
        fields.mime = std::string(b.substr(i, nul - i));
        i = nul + 1;
    }
    if (i >= b.size())
        return fields;
    fields.type = static_cast<unsigned char>(b[i++]);
    if (encoding == 1 || encoding == 2) { // UTF-16: ended by two NULs, on a character's boundary
        while (i + 1 < b.size() && (b[i] != '\0' || b[i + 1] != '\0'))
            i += 2;
        if (i + 1 >= b.size())
            return fields;
        i += 2;
    } else {
        const size_t nul = b.find('\0', i);
        if (nul == std::string_view::npos)
            return fields;
        i = nul + 1;
    }
    fields.data = b.substr(i);
    return fields;
}

// The text frames a cut-down tag keeps, in every version's names.
bool keptInCutDownTag(const std::string &id)
{
    static const char *const wanted[] = {"TT2", "TP1", "TAL", "TRK", "TP2", "TCO",
                                         "TIT2", "TPE1", "TALB", "TRCK", "TPE2", "TCON"};
    return std::any_of(std::begin(wanted), std::end(wanted), [&](const char *w) { return id == w; });
}

} // namespace

// The pictures themselves are passed over unread (but for the few bytes up to
// their type): libmpg123 would read every one into memory, each time it reads
// the tag, and only after reading the whole tag, so they are found here, and
// the one wanted is read on its own later.
Id3v2Walk::Id3v2Walk(int fd, bool pictures)
{
    BlockReader file(fd);
    walk(file, pictures);
}

Id3v2Walk::Id3v2Walk(BlockReader &file, bool pictures) { walk(file, pictures); }

void Id3v2Walk::walk(BlockReader &file, bool pictures)
{
    unsigned char h[10];
    if (readFully(file, h, sizeof h, 0) != ssize_t(sizeof h) || std::memcmp(h, "ID3", 3) != 0 || h[3] < 2
        || h[3] > 4 || (h[6] | h[7] | h[8] | h[9]) & 0x80)
        return;
    const int version = h[3];
    const int64_t size = syncsafe(h + 6);
    const bool footer = version == 4 && (h[5] & 0x10);
    const bool big = 10 + size > WholeTagAtMost;
    if (big)
        rest_ = 10 + size + (footer ? 10 : 0);
    // A compressed version 2.2 tag: libmpg123 does not read one either.
    if ((version == 2 && (h[5] & 0x40)) || (!big && !pictures))
        return;
    version_ = version;
    size_ = size;
    // Version 2.4 marks unsynchronisation frame by frame (kept as it stands);
    // the older versions over the whole tag, undone here.
    unsync_ = version < 4 && (h[5] & 0x80);
    framesUnsync_ = version == 4 && (h[5] & 0x80);
    TagBody body(file, 10, size, unsync_);
    bool ok = true;
    if (version > 2 && (h[5] & 0x40)) {   // an extended header: left out
        unsigned char e[4];
        const uint32_t extended = body.get(e, 4) ? (version == 4 ? syncsafe(e) : bigEndian(e, 4)) : 0;
        ok = body.position() == 4 && body.skip(version == 4 ? std::max<uint32_t>(extended, 4) - 4 : extended);
    }
    const size_t idBytes = version == 2 ? 3 : 4;
    const size_t headerBytes = version == 2 ? 6 : 10;
    std::string frames;
    while (ok) {
        unsigned char f[10];
        if (!body.get(f, headerBytes))
            break;
        bool valid = true;
        for (size_t i = 0; i < idBytes; ++i)
            valid = valid && ((f[i] >= 'A' && f[i] <= 'Z') || (f[i] >= '0' && f[i] <= '9'));
        if (!valid)
            break;   // the padding after the last frame
        const uint32_t frameSize = version == 2 ? bigEndian(f + 3, 3) : version == 3 ? bigEndian(f + 4, 4) : syncsafe(f + 4);
        const std::string id(reinterpret_cast<const char *>(f), idBytes);
        const bool isPicture = id == (version == 2 ? "PIC" : "APIC");
        if (pictures && isPicture && !(picture_ && picture_->type == 3)) {
            // The picture's type comes after its MIME type: a few bytes in.
            PictureFrame found{body.position(), frameSize, version == 2 ? uint8_t(0) : f[9], -1};
            std::string start(std::min<uint32_t>(frameSize, 256), '\0');
            if (!body.get(reinterpret_cast<unsigned char *>(start.data()), start.size())
                || !body.skip(frameSize - start.size()))
                break;
            if (!plainBody(version, found.formatFlags, framesUnsync_, start))
                continue;   // compressed or encrypted: of no use
            found.type = pictureFields(start, version == 2).type;
            if (!picture_ || found.type == 3)
                picture_ = found;
            if (!big && picture_->type == 3)
                break;   // nothing more to find
            continue;
        }
        if (!big || frameSize > TextFrameAtMost || !keptInCutDownTag(id)) {
            if (!body.skip(frameSize))
                break;
            continue;
        }
        std::string data(frameSize, '\0');
        if (!body.get(reinterpret_cast<unsigned char *>(data.data()), frameSize))
            break;
        frames.append(reinterpret_cast<const char *>(f), headerBytes);
        frames += data;
    }
    if (!big)
        return;
    std::string tag("ID3", 3);
    tag += char(version);
    tag += char(h[4]);
    // No unsynchronisation left (before 2.4), no extended header, no footer.
    tag += char(version == 4 ? h[5] & 0x80 : 0);
    const auto length = uint32_t(frames.size());
    for (int shift : {21, 14, 7, 0})
        tag += char((length >> shift) & 0x7F);
    head_ = tag + frames;
}

std::optional<Id3v2Walk::Picture> Id3v2Walk::readPicture(int fd, size_t atMost) const
{
    BlockReader file(fd);
    return readPicture(file, atMost);
}

std::optional<Id3v2Walk::Picture> Id3v2Walk::readPicture(BlockReader &file, size_t atMost) const
{
    if (!picture_ || picture_->size > atMost)
        return std::nullopt;
    TagBody body(file, 10, size_, unsync_);
    std::string frame(picture_->size, '\0');
    if (!body.skip(picture_->at) || !body.get(reinterpret_cast<unsigned char *>(frame.data()), frame.size())
        || !plainBody(version_, picture_->formatFlags, framesUnsync_, frame))
        return std::nullopt;
    const PictureFields fields = pictureFields(frame, version_ == 2);
    if (fields.data.empty())
        return std::nullopt;
    Picture picture{fields.mime, {}};
    // The picture is the frame's end: moved to the front in place rather than
    // copied, so that the frame's memory is all it costs.
    const size_t start = size_t(fields.data.data() - frame.data());
    frame.erase(0, start);
    picture.bytes = std::move(frame);
    return picture;
}
