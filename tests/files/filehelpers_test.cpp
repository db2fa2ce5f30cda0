/*
 * Checks the path helpers against real file system objects. Kinds builds a file, a link, a folder
 * and a pipe in a scratch folder, and the existence and opening tests run over them. The remaining
 * tests compare strings: name cutting, shortening for messages, and the executable's folder.
 */
#include "FileHelpers.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(FileNamePart, CutsAfterTheLastSeparator)
{
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Musica\\a.mp3", "a.mp3"},
        {"D:b.mp3", "b.mp3"},
        {"/home/ana/M\xfasica/can\xe7\xe3o.mp3", "can\xe7\xe3o.mp3"},
        {"plain.mp3", "plain.mp3"},
        {"", ""},
        {"C:\\dir\\", ""},
        {"x/y\\z:w.mp3", "w.mp3"},
    };
    for (const auto &[path, name] : cases)
        EXPECT_EQ(FileHelpers::fileNamePart(path), name) << path;
}

// Every kind of thing a path can name, made in a scratch folder.
struct Kinds {
    ScratchDir dir;
    // The link points at the regular file, so it shows whether a helper follows links. Results of
    // the system calls are not checked here.
    Kinds()
    {
        writeBytes(dir.file("f"), "x");
        ::symlink(dir.file("f").c_str(), dir.file("link").c_str());
        ::mkdir(dir.file("d").c_str(), 0755);
        ::mkfifo(dir.file("fifo").c_str(), 0644);
    }
};

// A link counts as what it points to, so "link" passes, while the folder, pipe and device exist
// but are refused.
TEST(FileExists, OnlyForRegularFiles)
{
    Kinds k;
    EXPECT_TRUE(FileHelpers::fileExists(k.dir.file("f")));
    EXPECT_TRUE(FileHelpers::fileExists(k.dir.file("link")));
    EXPECT_FALSE(FileHelpers::fileExists(k.dir.file("d")));
    EXPECT_FALSE(FileHelpers::fileExists(k.dir.file("fifo")));
    EXPECT_FALSE(FileHelpers::fileExists("/dev/zero"));
    EXPECT_FALSE(FileHelpers::fileExists(k.dir.file("missing")));
    EXPECT_FALSE(FileHelpers::fileExists(""));
}

// On refusal the result is -1 and the reason lands in the second argument. On success the caller
// owns the descriptor and must close it.
TEST(OpenRegularFile, RefusesWhatIsNotAFileWithItsOwnReasonAndWithoutWaiting)
{
    Kinds k;
    // A pipe with no writer: a blocking open would never return.
    const std::pair<std::string, std::string> refused[] = {
        {k.dir.file("fifo"), "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {k.dir.file("d"), "Is a directory"},
        {k.dir.file("missing"), "No such file or directory"},
        {k.dir.file(std::string(5000, 'n')), "File name too long"},
    };
    for (const auto &[path, reason] : refused) {
        errno = EAGAIN; // a stale value must not leak into the reason
        std::string why;
        EXPECT_EQ(FileHelpers::openRegularFile(path, why), -1) << path;
        EXPECT_EQ(why, reason) << path;
    }

    std::string why;
    int fd = FileHelpers::openRegularFile(k.dir.file("link"), why);
    ASSERT_GE(fd, 0) << why;
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    // A non-blocking flag used to get past a pipe must not remain on the descriptor handed out.
    // Close-on-exec must be set, so that programs started later do not inherit it.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
}

TEST(PathForMessage, KeepsShortPathsAndElidesLongOnes)
{
    // This path has 3 + 200 + 4 = 207 bytes and comes back unchanged.
    const std::string shortPath = "/m/" + std::string(200, 'a') + ".mp3";
    EXPECT_EQ(FileHelpers::pathForMessage(shortPath), shortPath);

    const std::string longPath = "/start/" + std::string(200000, 'b') + "/the end.mp3";
    const std::string shown = FileHelpers::pathForMessage(longPath);
    // The 200019-byte path must shrink to 300 bytes at most, keeping its beginning and its file
    // name, with dots marking the cut.
    EXPECT_LE(shown.size(), 300u);
    EXPECT_EQ(shown.substr(0, 7), "/start/");
    EXPECT_NE(shown.find("..."), std::string::npos);
    EXPECT_EQ(shown.substr(shown.size() - 11), "the end.mp3");
}

TEST(ExecutableDirectory, IsTheRunningProgramsFolderWithASeparator)
{
    // The trailing slash lets callers append a file name directly.
    const std::string dir = FileHelpers::executableDirectory();
    EXPECT_EQ(dir, QCoreApplication::applicationDirPath().toStdString() + "/");
}
