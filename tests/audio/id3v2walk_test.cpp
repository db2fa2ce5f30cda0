// The version 2 tag at a file's start, walked frame by frame: the picture to
// show and its bytes, the cap, and the cut-down tag libmpg123 is handed for a
// big one. Through a whole file, with libmpg123, in tracktags_test.
#include "FileHelpers.h"
#include "Id3Fixtures.h"
#include "Id3v2Walk.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t NoCap = std::numeric_limits<size_t>::max();

class Id3v2WalkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = std::make_unique<ScratchDir>(); }
    static void TearDownTestSuite() { dir.reset(); }

    // A file of these bytes, then some that are no tag, open for reading.
    static std::unique_ptr<FileHelpers::Descriptor> opened(const std::string &name, const std::string &bytes)
    {
        writeBytes(dir->file(name), bytes + std::string(1000, '\x55'));
        auto fd = std::make_unique<FileHelpers::Descriptor>(::open(dir->file(name).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_GE(fd->fd, 0) << name;
        return fd;
    }

    static inline std::unique_ptr<ScratchDir> dir;
};

std::string syncsafe(size_t n)
{
    return {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
}

// A tag with more flags in its header, `before` put in front of its frames
// (counted in its size) and `after` behind them (not counted: a footer).
std::string retagged(const std::string &tag, char flags, const std::string &before, const std::string &after = {})
{
    std::string header = tag.substr(0, 6);
    header[5] = char(header[5] | flags);
    const std::string body = before + tag.substr(10);
    return header + syncsafe(body.size()) + body + after;
}

const std::string Cover = pictureBytes(JpegStart, 30000, 1), Back = pictureBytes(JpegStart, 20000, 2),
                  Drawing = pictureBytes(PngStart, 10000, 3);

std::vector<Id3Frame> withTitle(int version, std::vector<Id3Frame> frames)
{
    frames.insert(frames.begin(), id3Text(version, version == 2 ? "TT2" : "TIT2", "Com capa"));
    return frames;
}

// The picture's body with its description in UTF-16, two bytes to a character.
Id3Frame utf16Described(const std::string &picture)
{
    return {"APIC", std::string("\x01image/jpeg\0\x03\xFF\xFE" "C\0a\0p\0a\0\0\0", 25) + picture};
}

struct PictureCase {
    const char *name;
    std::string tag;
    std::string mime, bytes;   // the picture read; no bytes for none
    friend void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.name; }
};

class PictureOfATag : public Id3v2WalkTest, public ::testing::WithParamInterface<PictureCase> {};

} // namespace

TEST_P(PictureOfATag, IsTheFrontCoverElseTheFirstMadePlain)
{
    const PictureCase &c = GetParam();
    const auto fd = opened(std::string(c.name) + ".mp3", c.tag);
    const Id3v2Walk walk(fd->fd, true);
    const std::optional<Id3v2Walk::Picture> picture = walk.readPicture(fd->fd, NoCap);
    if (c.bytes.empty()) {
        EXPECT_FALSE(picture.has_value());
        return;
    }
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->mime, c.mime);
    EXPECT_TRUE(picture->bytes == c.bytes) << "the picture's bytes as they were before they were tagged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureOfATag,
    ::testing::Values(
        PictureCase{"front_cover_after_back_cover",
                    id3v2TagOf(4, withTitle(4, {id3Picture(4, 4, "image/jpeg", Back), id3Picture(4, 3, "image/jpeg", Cover)})),
                    "image/jpeg", Cover},
        PictureCase{"first_without_front_cover",
                    id3v2TagOf(3, withTitle(3, {id3Picture(3, 0, "image/png", Drawing), id3Picture(3, 4, "image/jpeg", Back)})),
                    "image/png", Drawing},
        PictureCase{"version2_2", id3v2TagOf(2, withTitle(2, {id3Picture(2, 3, "PNG", Drawing)})), "PNG", Drawing},
        PictureCase{"version2_3_unsynchronised",
                    id3v2TagOf(3, withTitle(3, {id3Picture(3, 3, "image/jpeg", Cover)}), true), "image/jpeg", Cover},
        PictureCase{"version2_4_unsynchronised",
                    id3v2TagOf(4, withTitle(4, {id3Picture(4, 3, "image/jpeg", Cover)}), true), "image/jpeg", Cover},
        PictureCase{"version2_4_grouped_with_length",
                    id3v2TagOf(4, withTitle(4, {{"APIC", id3Picture(4, 3, "image/jpeg", Cover).body, 0x41}})),
                    "image/jpeg", Cover},
        PictureCase{"version2_3_grouped",
                    id3v2TagOf(3, withTitle(3, {{"APIC", id3Picture(3, 3, "image/jpeg", Cover).body, 0x20}})),
                    "image/jpeg", Cover},
        PictureCase{"utf16_description", id3v2TagOf(3, withTitle(3, {utf16Described(Cover)})), "image/jpeg", Cover},
        PictureCase{"compressed_passed_over",
                    id3v2TagOf(4, withTitle(4, {{"APIC", "\x78\x9C" + Back, 0x09}, id3Picture(4, 0, "image/jpeg", Cover)})),
                    "image/jpeg", Cover},
        PictureCase{"in_a_big_tag",
                    id3v2TagOf(3, withTitle(3, {id3Picture(3, 4, "image/jpeg", pictureBytes(JpegStart, 400000, 4)),
                                                id3Picture(3, 3, "image/jpeg", Cover)})),
                    "image/jpeg", Cover},
        PictureCase{"version2_4_extended_header",
                    retagged(id3v2TagOf(4, withTitle(4, {id3Picture(4, 3, "image/jpeg", Cover)})), 0x40,
                             std::string("\0\0\0\x06\x01\0", 6)),
                    "image/jpeg", Cover},
        PictureCase{"version2_3_extended_header",
                    retagged(id3v2TagOf(3, withTitle(3, {id3Picture(3, 3, "image/jpeg", Cover)})), 0x40,
                             std::string("\0\0\0\x06\0\0\0\0\0\0", 10)),
                    "image/jpeg", Cover},
        // Whatever the frame names it: the art store tells formats apart.
        PictureCase{"a_link", id3v2TagOf(3, withTitle(3, {id3Picture(3, 3, "-->", "http://example.com/capa.jpg")})),
                    "-->", "http://example.com/capa.jpg"},
        PictureCase{"no_picture_bytes", id3v2TagOf(3, withTitle(3, {id3Picture(3, 3, "image/jpeg", "")})), "", ""},
        PictureCase{"none", id3v2TagOf(4, withTitle(4, {id3Text(4, "TPE1", "Artista")})), "", ""},
        PictureCase{"no_tag", "isto nao e som", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Id3v2WalkTest, PicturesAreLookedForOnlyWhenAskedFor)
{
    const auto fd = opened("sem-capa.mp3", id3v2TagOf(4, withTitle(4, {id3Picture(4, 3, "image/jpeg", Cover)})));
    const Id3v2Walk walk(fd->fd, false);
    EXPECT_FALSE(walk.readPicture(fd->fd, NoCap).has_value());
    EXPECT_EQ(walk.head(), "");
    EXPECT_EQ(walk.rest(), 0);
}

// A frame of the cap's size is read; one byte more, and the front cover is
// not read, nor does a smaller picture stand in for it.
TEST_F(Id3v2WalkTest, APictureIsReadUpToTheCap)
{
    const Id3Frame cover = id3Picture(4, 3, "image/jpeg", Cover);
    const auto fd = opened("no-limite.mp3", id3v2TagOf(4, withTitle(4, {id3Picture(4, 4, "image/jpeg", Back), cover})));
    const Id3v2Walk walk(fd->fd, true);
    const std::optional<Id3v2Walk::Picture> picture = walk.readPicture(fd->fd, cover.body.size());
    ASSERT_TRUE(picture.has_value());
    EXPECT_TRUE(picture->bytes == Cover);
    EXPECT_FALSE(walk.readPicture(fd->fd, cover.body.size() - 1).has_value());
}

namespace {

// A tag as libmpg123 is to be shown it: `head` (empty: the tag as it stands),
// then the file from `rest` on.
struct CutCase {
    const char *name;
    std::string tag;
    std::string head;
    int64_t rest;
    friend void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }
};

class CutDownTag : public Id3v2WalkTest, public ::testing::WithParamInterface<CutCase> {};

const std::string Huge = pictureBytes(JpegStart, 400000, 5);

// The text frames a cut-down tag keeps, in one version's names, and frames it leaves out.
std::vector<Id3Frame> kept(int version)
{
    const bool v22 = version == 2;
    return {id3Text(version, v22 ? "TT2" : "TIT2", "Faixa"), id3Text(version, v22 ? "TP1" : "TPE1", "Artista"),
            id3Text(version, v22 ? "TAL" : "TALB", "Disco"), id3Text(version, v22 ? "TRK" : "TRCK", "3/12"),
            id3Text(version, v22 ? "TP2" : "TPE2", "Banda"), id3Text(version, v22 ? "TCO" : "TCON", "(17)")};
}
std::vector<Id3Frame> withOthers(int version, std::vector<Id3Frame> frames)
{
    const bool v22 = version == 2;
    frames.insert(frames.begin() + 1, id3Picture(version, 4, v22 ? "JPG" : "image/jpeg", Huge));
    frames.insert(frames.begin() + 3, id3Text(version, v22 ? "TCM" : "TCOM", "Compositor"));
    frames.push_back(id3Text(version, v22 ? "TT2" : "TIT2", std::string(70000, 'T'))); // no title
    return frames;
}

} // namespace

TEST_P(CutDownTag, KeepsTheTextFramesShown)
{
    const CutCase &c = GetParam();
    const auto fd = opened(std::string("cut-") + c.name + ".mp3", c.tag);
    for (const bool pictures : {false, true}) {
        SCOPED_TRACE(pictures);
        const Id3v2Walk walk(fd->fd, pictures);
        EXPECT_TRUE(walk.head() == c.head) << walk.head().size() << " bytes";
        EXPECT_EQ(walk.rest(), c.rest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutDownTag,
    ::testing::Values(
        CutCase{"small", id3v2TagOf(4, withTitle(4, {id3Picture(4, 3, "image/jpeg", Cover)})), "", 0},
        CutCase{"no_tag", "isto nao e som", "", 0},
        CutCase{"version2_4", id3v2TagOf(4, withOthers(4, kept(4))), id3v2TagOf(4, kept(4)),
                int64_t(id3v2TagOf(4, withOthers(4, kept(4))).size())},
        CutCase{"version2_3", id3v2TagOf(3, withOthers(3, kept(3))), id3v2TagOf(3, kept(3)),
                int64_t(id3v2TagOf(3, withOthers(3, kept(3))).size())},
        CutCase{"version2_2", id3v2TagOf(2, withOthers(2, kept(2))), id3v2TagOf(2, kept(2)),
                int64_t(id3v2TagOf(2, withOthers(2, kept(2))).size())},
        // No unsynchronisation left before 2.4; in 2.4 the frames are kept as
        // stored, each marked, and the tag's flag with them.
        CutCase{"version2_3_unsynchronised", id3v2TagOf(3, withOthers(3, kept(3)), true), id3v2TagOf(3, kept(3)),
                int64_t(id3v2TagOf(3, withOthers(3, kept(3)), true).size())},
        CutCase{"version2_4_unsynchronised", id3v2TagOf(4, withOthers(4, kept(4)), true), id3v2TagOf(4, kept(4), true),
                int64_t(id3v2TagOf(4, withOthers(4, kept(4)), true).size())},
        // Neither an extended header nor a footer is kept; the footer is passed over too.
        CutCase{"version2_4_extended_header_and_footer",
                retagged(id3v2TagOf(4, withOthers(4, kept(4))), 0x50, std::string("\0\0\0\x06\x01\0", 6),
                         std::string("3DI\x04\0\x50", 6) + "****"),
                id3v2TagOf(4, kept(4)), int64_t(id3v2TagOf(4, withOthers(4, kept(4))).size()) + 6 + 10},
        // Compressed: libmpg123 cannot read it either, and is shown none of it.
        CutCase{"version2_2_compressed", retagged(id3v2TagOf(2, withOthers(2, kept(2))), 0x40, ""), "",
                int64_t(id3v2TagOf(2, withOthers(2, kept(2))).size())}),
    [](const auto &info) { return std::string(info.param.name); });
