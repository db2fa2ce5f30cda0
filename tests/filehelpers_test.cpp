/*
 * Checks how paths are cut to a file name, which paths count as existing files, and that the
 * executable's folder ends in a slash. Real files come from a scratch folder.
 */
#include "FileHelpers.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(FileNamePart, CutsAfterTheLastSeparator)
{
    // Backslash, colon and slash all separate, and the last one wins: "x/y\\z:w.mp3" gives
    // "w.mp3". A path ending in a separator gives an empty name. The \x bytes are not valid UTF-8
    // and must pass unchanged.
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

TEST(FileExists, OnlyForFilesThatAreNotFolders)
{
    ScratchDir dir;
    writeBytes(dir.file("f"), "x");
    ::mkdir(dir.file("d").c_str(), 0755);
    EXPECT_TRUE(FileHelpers::fileExists(dir.file("f")));
    EXPECT_FALSE(FileHelpers::fileExists(dir.file("d")));
    EXPECT_FALSE(FileHelpers::fileExists(dir.file("missing")));
    EXPECT_FALSE(FileHelpers::fileExists(""));
}

TEST(ExecutableDirectory, IsTheRunningProgramsFolderWithASeparator)
{
    const std::string dir = FileHelpers::executableDirectory();
    EXPECT_EQ(dir, QCoreApplication::applicationDirPath().toStdString() + "/");
}
