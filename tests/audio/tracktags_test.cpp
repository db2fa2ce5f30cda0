// What a file's ID3 tags say, read with libmpg123, and the tag's picture as
// the tag reader stores it. What the reader is made of has suites of its own:
// id3text_test (genres, track numbers), id3v2walk_test (the tag walked frame
// by frame), artstore_test (the art folder).
#include "AudioFixtures.h"
#include "DiskWatch.h"
#include "Id3Fixtures.h"
#include "PeakMemory.h"
#include "ReadFaults.h"
#include "TestSupport.h"
#include "TrackTags.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>

void PrintTo(const QStringList &list, std::ostream *os) { *os << '[' << list.join(", ").toStdString() << ']'; }

void PrintTo(const TrackTags::Tags &tags, std::ostream *os)
{
    *os << '{' << tags.title.toStdString() << " | " << tags.artist.toStdString() << " | " << tags.album.toStdString()
        << " | #" << tags.trackNumber << " | " << tags.albumArtists.join(',').toStdString() << " | "
        << tags.genres.join(',').toStdString() << " | " << tags.artPath << '}';
}

namespace {

// The suite's home and cache folders are scratch ones: no picture lands in the user's.
class ScratchHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        home_ = std::make_unique<ScratchDir>();
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", home_->file("cache").c_str(), 1);
    }
    void TearDown() override { home_.reset(); }

private:
    std::unique_ptr<ScratchDir> home_;
};
[[maybe_unused]] const auto *scratchHome = ::testing::AddGlobalTestEnvironment(new ScratchHome);

// Tags as the tables write them: what is left out, the file names none of.
TrackTags::Tags tagsWith(const QString &title, const QString &artist = {}, const QString &album = {}, int track = 0,
                         const QStringList &albumArtists = {}, const QStringList &genres = {})
{
    TrackTags::Tags tags;
    tags.title = title;
    tags.artist = artist;
    tags.album = album;
    tags.trackNumber = track;
    tags.albumArtists = albumArtists;
    tags.genres = genres;
    return tags;
}

class TrackTagsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<ScratchDir>();
        tone = readBytes(makeToneMp3(dir->path(), "tom.mp3", 440, 500));
    }
    static void TearDownTestSuite() { dir.reset(); }

    static std::string fixture(const std::string &name, const std::string &bytes)
    {
        writeBytes(dir->file(name), bytes);
        return dir->file(name);
    }

    static inline std::unique_ptr<ScratchDir> dir;
    static inline std::string tone;
};

struct TagCase {
    const char *name;
    std::string before, after; // bytes around the tone
    TrackTags::Tags expected;  // all but the stored picture's path
    bool picture = false;      // the tag has a picture to store
    friend void PrintTo(const TagCase &c, std::ostream *os) { *os << c.name; }
};

class TagsOfAFile : public TrackTagsTest, public ::testing::WithParamInterface<TagCase> {};

} // namespace

TEST_P(TagsOfAFile, AreReadFromVersion2ElseVersion1)
{
    const TagCase &c = GetParam();
    const std::string path = fixture(std::string(c.name) + ".mp3", c.before + tone + c.after);
    TrackTags::Tags tags = TrackTags::read(path, dir->file("art-" + std::string(c.name) + "/"));
    EXPECT_EQ(tags.artPath.empty(), !c.picture) << tags.artPath;
    tags.artPath.clear();
    EXPECT_EQ(tags, c.expected);
}

namespace {

// Frames of every kind this reader takes, in one version's form.
std::vector<Id3Frame> everyField(int version, const std::string &track, const std::string &genre)
{
    const bool v22 = version == 2;
    return {id3Text(version, v22 ? "TT2" : "TIT2", "Faixa"), id3Text(version, v22 ? "TRK" : "TRCK", track),
            id3Text(version, v22 ? "TP2" : "TPE2", "Banda"), id3Text(version, v22 ? "TCO" : "TCON", genre)};
}
// The same with a picture too big for the tag to be read whole.
std::vector<Id3Frame> withBigPicture(int version, std::vector<Id3Frame> frames)
{
    frames.insert(frames.begin() + 1, id3Picture(version, 3, "image/jpeg", pictureBytes(JpegStart, 400000)));
    return frames;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, TagsOfAFile,
    ::testing::Values(
        TagCase{"version2", id3v2Tag("Canção do Mar", "Ana Lú", "Ondas"), "", tagsWith("Canção do Mar", "Ana Lú", "Ondas")},
        TagCase{"version1_latin1", "", id3v1Tag("Can\xE7\xE3o", "Bob", "Disco"), tagsWith("Canção", "Bob", "Disco")},
        TagCase{"version1_full_width", "", id3v1Tag(std::string(30, 'T'), "", ""), tagsWith(QString(30, 'T'))},
        TagCase{"both_version2_first", id3v2Tag("Novo", "", "Novo disco"), id3v1Tag("Velho", "Artista", "Velho disco"),
                tagsWith("Novo", "Artista", "Novo disco")},
        TagCase{"none", "", "", {}},
        // Tags too big to read whole: the text frames are found around the picture.
        TagCase{"version2_4_big_picture", id3v2TagWithPicture(4, "Capa", "Artista", "Disco", 400000), "",
                tagsWith("Capa", "Artista", "Disco"), true},
        TagCase{"version2_3_big_picture", id3v2TagWithPicture(3, "Capa", "Artista", "Disco", 400000), "",
                tagsWith("Capa", "Artista", "Disco"), true},
        TagCase{"version2_3_unsynchronised", id3v2TagWithPicture(3, "Capa", "Artista", "Disco", 400000, true), "",
                tagsWith("Capa", "Artista", "Disco"), true},
        TagCase{"version2_4_every_field",
                id3v2TagOf(4, {id3Text(4, "TIT2", "Canção"), id3Text(4, "TRCK", "3/12"), id3Text(4, "TPE2", "Vários"),
                               id3Text(4, "TCON", std::string("Rock\0Bossa Nova", 15))}),
                "",
                tagsWith("Canção", "", "", 3, {"Vários"}, {"Rock", "Bossa Nova"})},
        TagCase{"version2_3_every_field", id3v2TagOf(3, everyField(3, "7", "(17)")), "",
                tagsWith("Faixa", "", "", 7, {"Banda"}, {"Rock"})},
        TagCase{"version2_2_every_field", id3v2TagOf(2, everyField(2, "11/11", "(4)Eurodisco")), "",
                tagsWith("Faixa", "", "", 11, {"Banda"}, {"Eurodisco"})},
        // Cut down around its picture, the tag keeps them too.
        TagCase{"version2_3_every_field_big_picture", id3v2TagOf(3, withBigPicture(3, everyField(3, "05/9", "Samba"))), "",
                tagsWith("Faixa", "", "", 5, {"Banda"}, {"Samba"}), true},
        TagCase{"version2_4_every_field_big_picture", id3v2TagOf(4, withBigPicture(4, everyField(4, "2", "52"))), "",
                tagsWith("Faixa", "", "", 2, {"Banda"}, {"Electronic"}), true},
        // The ways of writing a genre reach Id3Text as stored (its suite has them one by one).
        TagCase{"version2_4_genre_forms",
                id3v2TagOf(4, {id3Text(4, "TIT2", "Gêneros"),
                               id3Text(4, "TCON", std::string("((Rock) Progressivo\0(RX)(CR)\0(250)\0Forró", 41))}),
                "", tagsWith("Gêneros", "", "", 0, {}, {"(Rock) Progressivo", "Remix", "Cover", "Forró"})},
        TagCase{"version1_1_track", "", id3v1Tag("Velho", "Bob", "Disco", 9, 17),
                tagsWith("Velho", "Bob", "Disco", 9)},
        TagCase{"version2_without_track_version1_1_with", id3v2Tag("Novo", "", ""), id3v1Tag("", "", "", 4),
                tagsWith("Novo", "", "", 4)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TrackTagsTest, WhatIsNotARegularMp3FileHasNoTags)
{
    const std::string art = dir->file("art-nothing/");
    EXPECT_EQ(TrackTags::read(dir->file("em-falta.mp3"), art), TrackTags::Tags{});
    EXPECT_EQ(TrackTags::read(fixture("texto.mp3", "isto nao e som\n"), art), TrackTags::Tags{});
    const std::string pipe = dir->file("cano.mp3");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(TrackTags::read(pipe, art), TrackTags::Tags{}); // looked at, never waited on
    EXPECT_FALSE(std::filesystem::exists(art));
}

TEST_F(TrackTagsTest, LookupAnswersAtOnceAndTheTagsFollow)
{
    const std::string path = fixture("tardio.mp3", id3v2Tag("Tardio", "Quem", "Onde") + tone);
    TrackTags tags;
    QSignalSpy ready(&tags, &TrackTags::ready);
    EXPECT_FALSE(tags.lookup(path).has_value()); // not read on this thread
    EXPECT_FALSE(tags.lookup(path).has_value());
    ASSERT_TRUE(waitUntil([&] { return ready.count() > 0; }, 10000));
    EXPECT_EQ(tags.lookup(path), tagsWith("Tardio", "Quem", "Onde"));
    EXPECT_EQ(ready.count(), 1); // asked twice, read once
}

TEST_F(TrackTagsTest, ACacheDestroyedWhileReadingIsHarmless)
{
    const std::string path = fixture("breve.mp3", id3v2Tag("Breve", "", "") + tone);
    for (int i = 0; i < 20; ++i) {
        auto tags = std::make_unique<TrackTags>();
        tags->lookup(path);
        tags.reset();
    }
    TrackTags survivor;
    QSignalSpy ready(&survivor, &TrackTags::ready);
    survivor.lookup(path);
    ASSERT_TRUE(waitUntil([&] { return ready.count() > 0; }, 10000));
    EXPECT_EQ(survivor.lookup(path)->title, "Breve");
}

// The reading thread lives only while there is something to read, and a
// little while after: an idle player keeps neither its stack nor the
// library's buffers.
TEST_F(TrackTagsTest, TheReaderEndsWhenIdleAndComesBackForTheNextFile)
{
    TrackTags::setLinger(std::chrono::milliseconds(100));
    auto readers = [] {
        int n = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm"); // gone if the thread ended meanwhile
            std::string name;
            n += std::getline(comm, name) && name == TrackTags::ReaderThreadName;
        }
        return n;
    };
    TrackTags tags;
    QSignalSpy ready(&tags, &TrackTags::ready);
    for (const char *name : {"um", "dois"}) {
        const std::string path = fixture(std::string(name) + ".mp3", id3v2Tag(name, "", "") + tone);
        tags.lookup(path);
        ASSERT_TRUE(waitUntil([&] { return tags.lookup(path).has_value(); }, 10000)) << name;
        EXPECT_EQ(tags.lookup(path)->title, name);
        EXPECT_TRUE(waitUntil([&] { return readers() == 0; }, 10000)) << name;
    }
    EXPECT_EQ(ready.count(), 2);
    TrackTags::setLinger(std::chrono::seconds(10));
}

// ---- The tag's picture --------------------------------------------------------

namespace {

struct PictureCase {
    const char *name;
    std::string tag;
    std::string stored;      // the picture stored; empty for none
    const char *extension;   // of the stored file
    friend void PrintTo(const PictureCase &c, std::ostream *os) { *os << c.name; }
};

class PictureOfATag : public TrackTagsTest, public ::testing::WithParamInterface<PictureCase> {};

const std::string Cover = pictureBytes(JpegStart, 30000, 1), Back = pictureBytes(JpegStart, 20000, 2),
                  Drawing = pictureBytes(PngStart, 10000, 3);

std::string withTitle(int version, std::vector<Id3Frame> frames, bool unsync = false)
{
    frames.insert(frames.begin(), id3Text(version, version == 2 ? "TT2" : "TIT2", "Com capa"));
    return id3v2TagOf(version, frames, unsync);
}

// The picture's body with its description in UTF-16, two bytes to a character.
Id3Frame utf16Described(const std::string &picture)
{
    return {"APIC", std::string("\x01image/jpeg\0\x03\xFF\xFE" "C\0a\0p\0a\0\0\0", 25) + picture};
}

} // namespace

TEST_P(PictureOfATag, IsStoredWholeUnderANameOfItsOwn)
{
    const PictureCase &c = GetParam();
    const std::string art = dir->file(std::string("art-") + c.name + "/corvanta/art/");
    const std::string path = fixture(std::string("picture-") + c.name + ".mp3", c.tag + tone);
    const TrackTags::Tags tags = TrackTags::read(path, art);
    EXPECT_EQ(tags.title, "Com capa"); // whatever the pictures are, the text is read
    if (c.stored.empty()) {
        EXPECT_EQ(tags.artPath, "");
        EXPECT_EQ(filesInFolder(art), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(filesInFolder(art).size(), 1u) << "one file, no temporary one left";
    EXPECT_EQ(art + filesInFolder(art)[0], tags.artPath);
    EXPECT_TRUE(tags.artPath.ends_with(c.extension)) << tags.artPath;
    EXPECT_TRUE(readBytes(tags.artPath) == c.stored) << "the picture's bytes as they were before they were tagged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureOfATag,
    ::testing::Values(
        PictureCase{"front_cover_after_back_cover",
                    withTitle(4, {id3Picture(4, 4, "image/jpeg", Back), id3Picture(4, 3, "image/jpeg", Cover)}), Cover,
                    ".jpg"},
        PictureCase{"first_without_front_cover",
                    withTitle(3, {id3Picture(3, 0, "image/png", Drawing), id3Picture(3, 4, "image/jpeg", Back)}),
                    Drawing, ".png"},
        PictureCase{"format_by_first_bytes", withTitle(3, {id3Picture(3, 3, "image/jpeg", Drawing)}), Drawing, ".png"},
        PictureCase{"format_by_mime_type", withTitle(3, {id3Picture(3, 3, "image/png", "not a picture")}),
                    "not a picture", ".png"},
        PictureCase{"version2_2", withTitle(2, {id3Picture(2, 3, "PNG", Drawing)}), Drawing, ".png"},
        PictureCase{"version2_3_unsynchronised", withTitle(3, {id3Picture(3, 3, "image/jpeg", Cover)}, true), Cover,
                    ".jpg"},
        PictureCase{"version2_4_unsynchronised", withTitle(4, {id3Picture(4, 3, "image/jpeg", Cover)}, true), Cover,
                    ".jpg"},
        PictureCase{"version2_4_grouped_with_length",
                    withTitle(4, {{"APIC", id3Picture(4, 3, "image/jpeg", Cover).body, 0x41}}), Cover, ".jpg"},
        PictureCase{"version2_3_grouped", withTitle(3, {{"APIC", id3Picture(3, 3, "image/jpeg", Cover).body, 0x20}}),
                    Cover, ".jpg"},
        PictureCase{"utf16_description", withTitle(3, {utf16Described(Cover)}), Cover, ".jpg"},
        PictureCase{"compressed_passed_over",
                    withTitle(4, {{"APIC", "\x78\x9C" + Back, 0x09}, id3Picture(4, 0, "image/jpeg", Cover)}), Cover,
                    ".jpg"},
        PictureCase{"in_a_big_tag",
                    withTitle(3, {id3Picture(3, 4, "image/jpeg", pictureBytes(JpegStart, 400000, 4)),
                                  id3Picture(3, 3, "image/jpeg", Cover)}),
                    Cover, ".jpg"},
        PictureCase{"a_link", withTitle(3, {id3Picture(3, 3, "-->", "http://example.com/capa.jpg")}), "", ""},
        PictureCase{"another_format", withTitle(3, {id3Picture(3, 3, "image/gif", "GIF89a....")}), "", ""},
        PictureCase{"none", withTitle(4, {id3Text(4, "TPE1", "Artista")}), "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A picture frame of PictureAtMost bytes is stored; one byte more, and the
// front cover is not read, nor does a smaller picture stand in for it.
TEST_F(TrackTagsTest, APictureIsStoredUpToTheCap)
{
    const size_t header = id3Picture(4, 3, "image/jpeg", "").body.size();
    for (const size_t frame : {TrackTags::PictureAtMost, TrackTags::PictureAtMost + 1}) {
        SCOPED_TRACE(frame);
        const std::string picture = pictureBytes(JpegStart, frame - header, 5);
        const std::string path = fixture("no-limite.mp3", withTitle(4, {id3Picture(4, 4, "image/jpeg", Back),
                                                                          id3Picture(4, 3, "image/jpeg", picture)}) +
                                                              tone);
        const std::string stored = TrackTags::read(path, dir->file("art-cap-" + std::to_string(frame) + "/")).artPath;
        if (frame > TrackTags::PictureAtMost) {
            EXPECT_EQ(stored, "");
            continue;
        }
        ASSERT_NE(stored, "");
        EXPECT_TRUE(readBytes(stored) == picture);
    }
}

TEST_F(TrackTagsTest, APictureSharedByTracksIsStoredOnce)
{
    const std::string art = dir->file("art-shared/");
    const std::string one = fixture("album-1.mp3", withTitle(4, {id3Picture(4, 3, "image/jpeg", Cover)}) + tone);
    const std::string two = fixture("album-2.mp3", withTitle(3, {id3Picture(3, 3, "image/jpeg", Cover)}) + tone);
    const std::string other = fixture("other.mp3", withTitle(3, {id3Picture(3, 3, "image/jpeg", Back)}) + tone);
    const std::string stored = TrackTags::read(one, art).artPath;
    ASSERT_NE(stored, "");
    struct stat first {};
    ASSERT_EQ(::stat(stored.c_str(), &first), 0);

    EXPECT_EQ(TrackTags::read(two, art).artPath, stored);
    EXPECT_EQ(TrackTags::read(one, art).artPath, stored);
    struct stat again {};
    ASSERT_EQ(::stat(stored.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino) << "found, not written again";
    EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);

    const std::string otherStored = TrackTags::read(other, art).artPath;
    EXPECT_NE(otherStored, stored);
    EXPECT_TRUE(readBytes(otherStored) == Back);
    EXPECT_EQ(filesInFolder(art).size(), 2u);

    // A copy cut short (the machine went down before it reached the disk) is
    // written again.
    std::filesystem::resize_file(stored, 100);
    EXPECT_EQ(TrackTags::read(two, art).artPath, stored);
    EXPECT_TRUE(readBytes(stored) == Cover);
    EXPECT_EQ(filesInFolder(art).size(), 2u);
}

// A TrackTags stores pictures in the user's cache folder, on its own thread:
// the caller's never looks at the disk for them.
TEST_F(TrackTagsTest, PicturesAreStoredInTheCacheFolderByTheReadingThread)
{
    const std::string art = std::string(std::getenv("XDG_CACHE_HOME")) + "/corvanta/art/";
    const std::string path = fixture("guardada.mp3", withTitle(4, {id3Picture(4, 3, "image/jpeg", Drawing)}) + tone);
    std::string stored;
    {
        DiskWatch disk(art);
        TrackTags tags;
        QSignalSpy ready(&tags, &TrackTags::ready);
        EXPECT_FALSE(tags.lookup(path).has_value());
        ASSERT_TRUE(waitUntil([&] { return ready.count() > 0; }, 10000));
        stored = tags.lookup(path)->artPath;
        EXPECT_GT(disk.calls(), 0);
        EXPECT_EQ(disk.callsFrom(std::this_thread::get_id()), 0) << "nothing looked up on the caller's thread";
    }
    EXPECT_TRUE(stored.starts_with(art)) << stored;
    EXPECT_TRUE(readBytes(stored) == Drawing);
}

// A tag's pictures are not read into memory but for the one stored, and that
// one only up to the cap: the tags of a file with a 24 MB picture are read
// with a rise of the peak memory far below its size, and none is stored.
TEST_F(TrackTagsTest, APictureIsNotReadIntoMemory)
{
    if (!PeakMemory::available())
        GTEST_SKIP() << "the kernel keeps no resettable peak";
    const size_t picture = 24 << 20;
    const std::string art = dir->file("art-huge/");
    const std::string path = fixture("capa.mp3", id3v2TagWithPicture(4, "Capa", "Artista", "Disco", picture) + tone);
    PeakMemory peak;
    EXPECT_EQ(TrackTags::read(path, art), tagsWith("Capa", "Artista", "Disco"));
    EXPECT_LT(peak.rise(), int64_t(picture / 8));
    EXPECT_EQ(filesInFolder(art), std::vector<std::string>{});
}

// Of three pictures below the cap, one is read: the tags of a file with three
// cost the memory of those of a file with the one stored alone.
TEST_F(TrackTagsTest, OnePictureIsReadIntoMemory)
{
    if (!PeakMemory::available())
        GTEST_SKIP() << "the kernel keeps no resettable peak";
    const size_t picture = 4 << 20;
    auto withPictures = [&](std::initializer_list<std::pair<int, unsigned char>> pictures) {
        std::vector<Id3Frame> frames;
        for (const auto &[type, seed] : pictures)
            frames.push_back(id3Picture(3, type, "image/jpeg", pictureBytes(JpegStart, picture, seed)));
        return withTitle(3, frames);
    };
    auto peakOf = [&](const std::string &name, const std::string &tag) {
        const std::string path = fixture(name + ".mp3", tag + tone);
        PeakMemory peak;
        const std::string stored = TrackTags::read(path, dir->file("art-" + name + "/")).artPath;
        const int64_t rise = peak.rise();
        EXPECT_TRUE(readBytes(stored) == pictureBytes(JpegStart, picture, 9)) << name;
        return rise;
    };
    const int64_t one = peakOf("uma", withPictures({{3, 9}}));
    const int64_t three = peakOf("tres", withPictures({{0, 7}, {4, 8}, {3, 9}}));
    EXPECT_LT(three, one + int64_t(picture / 2));
}

// Tags and picture are read in large blocks (a round trip each on a share): a
// small file with both tags and a cover costs a couple of read calls, not one
// per frame header.
TEST_F(TrackTagsTest, AreReadInLargeBlocks)
{
    const std::string path = fixture("blocos.mp3", id3v2TagWithPicture(3, "Blocos", "Artista", "Disco", 20000) + tone
                                                     + id3v1Tag("Blocos", "Artista", "Disco"));
    ReadCount count("blocos.mp3");
    const TrackTags::Tags tags = TrackTags::read(path, dir->file("art-blocos/"));
    EXPECT_EQ(tags.title, "Blocos");
    EXPECT_FALSE(tags.artPath.empty());
    const std::vector<ReadCount::Call> calls = count.calls();
    EXPECT_LE(calls.size(), 3u);
    for (const ReadCount::Call &call : calls)
        EXPECT_GE(call.bytes, size_t(64 * 1024)) << "at " << call.offset;
}
