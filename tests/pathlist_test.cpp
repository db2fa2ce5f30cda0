/*
 * Checks that PathList turns list text into entries and back without altering a byte of an entry,
 * first in memory and then through real files in a scratch folder. Reading accepts CR LF, a lone
 * CR or a lone LF as a line end and stops at a NUL, while writing puts CR LF after each entry, so
 * a load followed by a save normalises the file. The failure tests hold both sides to
 * all-or-nothing: a failed load keeps the entries in memory, and a failed save keeps the old file.
 * Error texts are compared word for word, so changing a message means changing these tests.
 */
#include "PathList.h"
#include "PlatformError.h"
#include "TestSupport.h"

#include <QDir>
#include <csignal>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using Lines = std::vector<std::string>;

// One row of the splitting table. The name becomes part of the test's name, so it must be unique
// and made of letters and digits.
struct LineCase {
    const char *name;
    std::string text;
    Lines lines;
    // GoogleTest finds this friend when it prints a parameter, so reports show the short name and
    // not the raw, partly non-UTF-8 text.
    friend void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }
};

class ListFileLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ListFileLines, SplitsAsWritten)
{
    EXPECT_EQ(PathList::splitLines(GetParam().text), GetParam().lines);
}

// The NUL case gives its length, 9, because a string built from the literal alone would stop at
// the NUL after four bytes. In "a\n\rb" the LF ends "a" and the CR then ends an empty line, so the
// pair is not taken as one line end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListFileLines,
    ::testing::Values(
        LineCase{"CrLf", "C:\\Musica\\a.mp3\r\nD:\\b.mp3\r\n", {"C:\\Musica\\a.mp3", "D:\\b.mp3"}},
        LineCase{"Empty", "", {}},
        LineCase{"OnlyCrLf", "\r\n", {""}},
        LineCase{"LfOnly", "a\nb\n", {"a", "b"}},
        LineCase{"NoFinalLineEnd", "a\r\nb", {"a", "b"}},
        LineCase{"LoneCarriageReturnEndsALine", "a\rb\r", {"a", "b"}},
        LineCase{"LfCrIsTwoLineEnds", "a\n\rb", {"a", "", "b"}},
        LineCase{"EmptyLinesBetween", "a\r\n\r\n\nb", {"a", "", "", "b"}},
        LineCase{"NulEndsTheText", std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
        LineCase{"NoTrimming", "  a b \t\r\n", {"  a b \t"}},
        LineCase{"BytesKeptAsTheyAre", "/m\xe9sica/\xff\xfe.mp3\n", {"/m\xe9sica/\xff\xfe.mp3"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListFile, JoinPutsCrLfAfterEveryEntry)
{
    EXPECT_EQ(PathList::joinLines({}), "");
    // One empty entry must differ from no entries: it gives a single CR LF, which the OnlyCrLf
    // case splits back into one empty entry.
    EXPECT_EQ(PathList::joinLines({""}), "\r\n");
    EXPECT_EQ(PathList::joinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

TEST(ListFile, LoadThenSaveRewritesLineEndsAndKeepsBytes)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    // LF, a lone CR and no line end at all; the save below must give all three entries the same CR
    // LF.
    writeBytes(file, "/a/\xe7\xff.mp3\nb.mp3\rc.mp3");
    PathList list;
    list.loadFromFile(file);
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(list.get(0), "/a/\xe7\xff.mp3");
    list.saveToFile(file);
    EXPECT_EQ(readBytes(file), "/a/\xe7\xff.mp3\r\nb.mp3\r\nc.mp3\r\n");
}

TEST(ListFile, EmptyListWritesAnEmptyFileOverAnOldOne)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    writeBytes(file, "old\r\n");
    PathList().saveToFile(file);
    EXPECT_EQ(readBytes(file), "");
}

TEST(ListFile, SaveLeavesNoOtherFilesBehind)
{
    ScratchDir dir;
    PathList list;
    list.append("x");
    list.saveToFile(dir.file("Lista.txt"));
    list.saveToFile(dir.file("Lista.txt"));
    // Hidden files are counted too, so a leftover whose name begins with a dot would make this 2.
    EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(ListFile, ReadFailureGivesCannotOpenAndKeepsTheList)
{
    ScratchDir dir;
    PathList list;
    list.append("kept");
    // A file that opens but cannot be read (reading a process's memory at 0 fails).
    const std::string file = dir.file("Lista.txt");
    ASSERT_EQ(::symlink("/proc/self/mem", file.c_str()), 0);
    try {
        list.loadFromFile(file);
        FAIL() << "no error";
    } catch (const PlatformError &e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + file + "\". Input/output error");
    }
    // The load may replace the entries only after the whole read has worked.
    EXPECT_EQ(list.count(), 1);
}

TEST(ListFile, MissingFileGivesCannotOpen)
{
    PathList list;
    EXPECT_THROW(
        {
            try {
                list.loadFromFile("/nonexistent/Lista.txt");
            } catch (const PlatformError &e) {
                EXPECT_STREQ(e.what(), "Cannot open file \"/nonexistent/Lista.txt\". No such file or directory");
                // Thrown again so that EXPECT_THROW sees it: the inner catch checks the text, the
                // outer macro that an error was raised at all.
                throw;
            }
        },
        PlatformError);
}

TEST(ListFile, CannotCreateWhenTheFolderIsMissingOrTheNameIsAFolder)
{
    ScratchDir dir;
    PathList list;
    list.append("a");
    struct Case {
        std::string target, message;
    };
    // A folder now holds the target's name, which sets up the second case.
    ASSERT_EQ(::mkdir(dir.file("Lista.txt").c_str(), 0755), 0);
    for (const Case &c : {Case{dir.file("missing/Lista.txt"), "No such file or directory"},
                          Case{dir.file("Lista.txt"), "Is a directory"}}) {
        try {
            list.saveToFile(c.target);
            ADD_FAILURE() << c.target;
        } catch (const PlatformError &e) {
            EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + c.target + "\". " + c.message);
        }
    }
    EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files).size(), 0) << "a stray temporary file";
}

TEST(ListFile, FailedWriteLeavesTheOldFileIntact)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    const std::string old = "old\r\nlist\r\n";
    writeBytes(file, old);
    PathList list;
    // 1000 entries of 100 bytes plus CR LF make 102,000 bytes, far past the 4096 allowed below.
    for (int i = 0; i < 1000; ++i)
        list.append(std::string(100, 'x'));

    // A file-size limit makes the write fail part-way, even for root.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered; with the hard limit untouched, the process may raise it
    // again without privileges.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Kept outside the try so that the limit and the signal handler are restored before anything
    // is checked. It stays empty if nothing is thrown, which fails the comparison.
    std::string message;
    try {
        list.saveToFile(file);
    } catch (const PlatformError &e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(message, "Stream write error");
    EXPECT_EQ(readBytes(file), old);
    EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files).size(), 1) << "a stray temporary file";
}

TEST(PathListIndex, OutsideTheListRaisesTheIndexError)
{
    PathList list;
    list.append("a");
    list.append("b");
    // With two entries the valid indexes are 0 and 1, so these are just below, just past and well
    // past the range.
    for (int index : {-1, 2, 7}) {
        try {
            list.get(index);
            ADD_FAILURE() << index;
        } catch (const PlatformError &e) {
            EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
        }
        EXPECT_THROW(list.remove(index), PlatformError);
    }
    list.remove(0);
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.get(0), "b");
}

TEST(ListFile, LineEndsAndNulAcrossTheReadsOfALargeFile)
{
    // Reads are 1 MiB long: put a CR LF, a lone CR and a NUL right at their edges.
    const size_t mib = 1 << 20;
    // These bytes and the CR after them fill exactly 1 MiB, leaving the LF to the next read.
    // Treating the two halves as separate line ends would add an empty entry.
    std::string text(mib - 1, 'a');
    text += "\r\nb";                       // CR ends the first read, LF starts the second
    // LF, "b", these bytes and the CR add up to 1 MiB again.
    text += std::string(mib - 3, 'c');
    text += "\r";                          // a lone CR as the last byte of the second read
    text += "d";
    text += std::string(mib - 2, 'e');
    text += std::string("\0tail", 5);      // NUL first in the fourth read
    ScratchDir dir;
    writeBytes(dir.file("Lista.txt"), text);
    PathList list;
    list.loadFromFile(dir.file("Lista.txt"));
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(list.get(0), std::string(mib - 1, 'a'));
    EXPECT_EQ(list.get(1), "b" + std::string(mib - 3, 'c'));
    EXPECT_EQ(list.get(2), "d" + std::string(mib - 2, 'e'));

    list.saveToFile(dir.file("Lista.txt"));
    EXPECT_EQ(readBytes(dir.file("Lista.txt")), PathList::joinLines({list.get(0), list.get(1), list.get(2)}));
}

TEST(ListFile, SaveKeepsTheOldFilesPermissionsElseTheUsualOnes)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    PathList list;
    list.append("a");
    // Fixed so that the expected mode doesn't depend on who runs the test: 0666 without 022 is
    // 0644.
    const mode_t mask = ::umask(022);
    list.saveToFile(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    list.saveToFile(file);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a private list stays private";
    ::umask(mask);
}
