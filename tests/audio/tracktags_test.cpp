// Title, artist and album from a file's ID3 tags, read with libmpg123.
#include "AudioFixtures.h"
#include "Id3Fixtures.h"
#include "PeakMemory.h"
#include "TestSupport.h"
#include "TrackTags.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>

void PrintTo(const TrackTags::Tags &tags, std::ostream *os)
{
    *os << '{' << tags.title.toStdString() << " | " << tags.artist.toStdString() << " | " << tags.album.toStdString()
        << '}';
}

namespace {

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
    TrackTags::Tags expected;
    friend void PrintTo(const TagCase &c, std::ostream *os) { *os << c.name; }
};

class TagsOfAFile : public TrackTagsTest, public ::testing::WithParamInterface<TagCase> {};

} // namespace

TEST_P(TagsOfAFile, AreReadFromVersion2ElseVersion1)
{
    const TagCase &c = GetParam();
    const std::string path = fixture(std::string(c.name) + ".mp3", c.before + tone + c.after);
    EXPECT_EQ(TrackTags::read(path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagsOfAFile,
    ::testing::Values(
        TagCase{"version2", id3v2Tag("Canção do Mar", "Ana Lú", "Ondas"), "", {"Canção do Mar", "Ana Lú", "Ondas"}},
        TagCase{"version1_latin1", "", id3v1Tag("Can\xE7\xE3o", "Bob", "Disco"), {"Canção", "Bob", "Disco"}},
        TagCase{"version1_full_width", "", id3v1Tag(std::string(30, 'T'), "", ""), {QString(30, 'T'), "", ""}},
        TagCase{"both_version2_first", id3v2Tag("Novo", "", "Novo disco"), id3v1Tag("Velho", "Artista", "Velho disco"),
                {"Novo", "Artista", "Novo disco"}},
        TagCase{"none", "", "", {}},
        // Tags too big to read whole: the text frames are found around the picture.
        TagCase{"version2_4_big_picture", id3v2TagWithPicture(4, "Capa", "Artista", "Disco", 400000), "",
                {"Capa", "Artista", "Disco"}},
        TagCase{"version2_3_big_picture", id3v2TagWithPicture(3, "Capa", "Artista", "Disco", 400000), "",
                {"Capa", "Artista", "Disco"}},
        TagCase{"version2_3_unsynchronised", id3v2TagWithPicture(3, "Capa", "Artista", "Disco", 400000, true), "",
                {"Capa", "Artista", "Disco"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TrackTagsTest, WhatIsNotARegularMp3FileHasNoTags)
{
    EXPECT_EQ(TrackTags::read(dir->file("em-falta.mp3")), TrackTags::Tags{});
    EXPECT_EQ(TrackTags::read(fixture("texto.mp3", "isto nao e som\n")), TrackTags::Tags{});
    const std::string pipe = dir->file("cano.mp3");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(TrackTags::read(pipe), TrackTags::Tags{}); // looked at, never waited on
}

TEST_F(TrackTagsTest, LookupAnswersAtOnceAndTheTagsFollow)
{
    const std::string path = fixture("tardio.mp3", id3v2Tag("Tardio", "Quem", "Onde") + tone);
    TrackTags tags;
    QSignalSpy ready(&tags, &TrackTags::ready);
    EXPECT_FALSE(tags.lookup(path).has_value()); // not read on this thread
    EXPECT_FALSE(tags.lookup(path).has_value());
    ASSERT_TRUE(waitUntil([&] { return ready.count() > 0; }, 10000));
    EXPECT_EQ(tags.lookup(path), (TrackTags::Tags{"Tardio", "Quem", "Onde"}));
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

// The reading thread lives only while there is something to read: an idle player
// keeps neither its stack nor the library's buffers.
TEST_F(TrackTagsTest, TheReaderEndsWhenIdleAndComesBackForTheNextFile)
{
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
}

// A tag's pictures are not read into memory: reading the tags of a file with a
// 24 MB picture raises the peak memory by far less.
TEST_F(TrackTagsTest, APictureIsNotReadIntoMemory)
{
    if (!PeakMemory::available())
        GTEST_SKIP() << "the kernel keeps no resettable peak";
    const size_t picture = 24 << 20;
    const std::string path = fixture("capa.mp3", id3v2TagWithPicture(4, "Capa", "Artista", "Disco", picture) + tone);
    PeakMemory peak;
    EXPECT_EQ(TrackTags::read(path), (TrackTags::Tags{"Capa", "Artista", "Disco"}));
    EXPECT_LT(peak.rise(), int64_t(picture / 8));
}
