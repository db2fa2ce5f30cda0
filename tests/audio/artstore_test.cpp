// Where the tags' pictures are kept, and keeping one there: once, under the
// hash of its bytes, whole or not at all. Through a whole file, with the tag
// reader, in tracktags_test.
#include "ArtStore.h"
#include "Id3Fixtures.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The name a picture is kept under, but for its extension.
std::string hashOf(const std::string &picture)
{
    // QByteArray::fromStdString takes the length from the string, so zero bytes inside a picture
    // are hashed too. toHex gives 64 lower-case digits, and the tests compare file names with them
    // exactly.
    return QCryptographicHash::hash(QByteArray::fromStdString(picture), QCryptographicHash::Sha256).toHex().toStdString();
}

class ArtStoreTest : public ::testing::Test {
protected:
    // One folder serves a whole suite, so every test works in a subfolder or file name of its own;
    // otherwise the file counts of one would include another's pictures.
    static void SetUpTestSuite() { dir = std::make_unique<ScratchDir>(); }
    static void TearDownTestSuite() { dir.reset(); }
    static inline std::unique_ptr<ScratchDir> dir;
};

// Cover and Back are both JPEG: kept in one folder they share the extension, and only the hash
// keeps their names apart.
const std::string Cover = pictureBytes(JpegStart, 30000, 1), Back = pictureBytes(JpegStart, 20000, 2),
                  Drawing = pictureBytes(PngStart, 10000, 3);

// How a picture's format is told: by its first bytes, else by its MIME type
// (version 2.2: a format of three letters), in any case.
struct FormatCase {
    // Becomes part of the test's name and of its folder's, so it must be unique and hold only
    // letters, digits and underscores.
    const char *name;
    std::string picture, mime;
    const char *extension;   // nullptr: not kept
    friend void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }
};

// WithParamInterface adds just the parameter, since ArtStoreTest already brings ::testing::Test;
// TestWithParam would bring it a second time.
class PictureFormat : public ArtStoreTest, public ::testing::WithParamInterface<FormatCase> {};

} // namespace

TEST_P(PictureFormat, GivesTheExtension)
{
    const FormatCase &c = GetParam();
    // The closing slash is needed: the expected path is this string with the file name put
    // straight after it.
    const std::string art = dir->file(std::string("format-") + c.name + "/");
    const std::string stored = ArtStore::store(art, c.picture, c.mime);
    // Must return before the checks below, which append the extension to a string; appending
    // nullptr is undefined.
    if (!c.extension) {
        EXPECT_EQ(stored, "");
        EXPECT_EQ(filesInFolder(art), std::vector<std::string>{});
        return;
    }
    EXPECT_EQ(stored, art + hashOf(c.picture) + c.extension);
    EXPECT_EQ(filesInFolder(art), std::vector<std::string>{hashOf(c.picture) + c.extension}) << "no temporary file left";
    // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of binary bytes.
    EXPECT_TRUE(readBytes(stored) == c.picture);
}

// The first two rows give a MIME type that contradicts the bytes: Cover with "image/png" still
// ends in .jpg. "not a picture" starts like neither format, which leaves the decision to the MIME
// type.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureFormat,
    ::testing::Values(FormatCase{"jpeg_by_first_bytes", Cover, "image/png", ".jpg"},
                      FormatCase{"png_by_first_bytes", Drawing, "image/jpeg", ".png"},
                      FormatCase{"jpeg_by_mime_type", "not a picture", "image/jpeg", ".jpg"},
                      FormatCase{"jpg_by_mime_type", "not a picture", "image/jpg", ".jpg"},
                      FormatCase{"png_by_mime_type", "not a picture", "image/png", ".png"},
                      FormatCase{"mime_type_in_capitals", "not a picture", "IMAGE/PNG", ".png"},
                      FormatCase{"version2_2_jpeg", "not a picture", "JPG", ".jpg"},
                      FormatCase{"version2_2_png", "not a picture", "PNG", ".png"},
                      FormatCase{"a_link", "http://example.com/capa.jpg", "-->", nullptr},
                      FormatCase{"another_format", "GIF89a....", "image/gif", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ArtStoreTest, APictureIsStoredOnce)
{
    const std::string art = dir->file("once/");
    const std::string stored = ArtStore::store(art, Cover, "image/jpeg");
    ASSERT_NE(stored, "");
    struct stat first {};
    ASSERT_EQ(::stat(stored.c_str(), &first), 0);

    EXPECT_EQ(ArtStore::store(art, Cover, "image/jpeg"), stored);
    struct stat again {};
    ASSERT_EQ(::stat(stored.c_str(), &again), 0);
    // A new file renamed over the old one would change the inode; one rewritten in place would
    // keep it but change the modification time, hence both checks.
    EXPECT_EQ(again.st_ino, first.st_ino) << "found, not written again";
    EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);

    const std::string other = ArtStore::store(art, Back, "image/jpeg");
    EXPECT_NE(other, stored);
    EXPECT_TRUE(readBytes(other) == Back);
    EXPECT_EQ(filesInFolder(art).size(), 2u);

    // A copy cut short (the machine went down before it reached the disk) is
    // written again.
    std::filesystem::resize_file(stored, 100);
    // The name is already there, but with 100 of its 30000 bytes, so finding the name must not be
    // enough to count as stored.
    EXPECT_EQ(ArtStore::store(art, Cover, "image/jpeg"), stored);
    EXPECT_TRUE(readBytes(stored) == Cover);
    EXPECT_EQ(filesInFolder(art).size(), 2u);
}

// The folders missing on the way are made, readable by the user alone.
TEST_F(ArtStoreTest, TheFolderIsCreatedForTheUserAlone)
{
    // Nothing exists here yet, so store has three levels to make: cache, corvanta and art.
    const std::string top = dir->file("cache");
    const std::string art = top + "/corvanta/art/";
    const std::string stored = ArtStore::store(art, Drawing, "image/png");
    EXPECT_EQ(stored, art + hashOf(Drawing) + ".png");
    for (const std::string &folder : {top, top + "/corvanta", top + "/corvanta/art"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        // 077 picks out the permission bits of group and others: 0700 leaves 0, while 0755 would
        // leave 055.
        EXPECT_EQ(st.st_mode & 077, 0u) << folder;
    }
}

TEST_F(ArtStoreTest, WhatCannotBeKeptGivesNoPath)
{
    writeBytes(dir->file("a-file"), "not a folder");
    // A path through a regular file cannot be created whatever the user's rights, so this fails
    // for root as well.
    EXPECT_EQ(ArtStore::store(dir->file("a-file/art/"), Cover, "image/jpeg"), "");
    // An empty folder is what ArtStore::folder() gives when neither variable is set.
    EXPECT_EQ(ArtStore::store("", Cover, "image/jpeg"), "");
}

namespace {

struct FolderCase {
    const char *name;
    std::optional<std::string> cacheHome, home; // nothing: unset
    std::string expected;
    friend void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }
};

class ArtFolder : public ::testing::TestWithParam<FolderCase> {};

std::optional<std::string> variable(const char *name)
{
    const char *value = std::getenv(name);
    // Copied into a string because a later setenv or unsetenv may invalidate what getenv returned.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setVariable(const char *name, const std::optional<std::string> &value)
{
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

} // namespace

TEST_P(ArtFolder, IsTheCacheFolderOfTheBaseDirectoryRules)
{
    const FolderCase &c = GetParam();
    // Reads both variables as it is constructed, so it must stand before the changes below. Its
    // destructor puts them back, unset ones included, since the environment is shared by the whole
    // process.
    struct Restore {
        std::optional<std::string> cacheHome = variable("XDG_CACHE_HOME"), home = variable("HOME");
        ~Restore()
        {
            setVariable("XDG_CACHE_HOME", cacheHome);
            setVariable("HOME", home);
        }
    } restore;
    setVariable("XDG_CACHE_HOME", c.cacheHome);
    setVariable("HOME", c.home);
    EXPECT_EQ(ArtStore::folder(), c.expected);
}

// An empty or relative XDG_CACHE_HOME counts as unset: "c" with home "/h" gives
// /h/.cache/corvanta/art/. A closing slash on either variable is not doubled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtFolder,
    ::testing::Values(FolderCase{"cache_home", "/c", "/h", "/c/corvanta/art/"},
                      FolderCase{"cache_home_with_slash", "/c/", "/h", "/c/corvanta/art/"},
                      FolderCase{"cache_home_unset", std::nullopt, "/h", "/h/.cache/corvanta/art/"},
                      FolderCase{"cache_home_empty", "", "/h/", "/h/.cache/corvanta/art/"},
                      FolderCase{"cache_home_relative", "c", "/h", "/h/.cache/corvanta/art/"},
                      FolderCase{"neither", std::nullopt, std::nullopt, ""}),
    [](const auto &info) { return std::string(info.param.name); });
