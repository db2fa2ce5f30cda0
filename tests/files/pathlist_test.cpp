#include "AsAnotherUser.h"
#include "FileHelpers.h"
#include "PeakMemory.h"
#include "PathList.h"
#include "PlatformError.h"
#include "TestSupport.h"

#include <QDir>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using Lines = std::vector<std::string>;

struct LineCase {
    const char *name;
    std::string text;
    Lines lines;
    friend void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }
};

// Lines of 0 to 19 bytes, each with the line end given: every line end falls
// at another place among the bytes that are looked at together.
LineCase linesOfEveryLength(const char *name, const std::string &lineEnd)
{
    LineCase c{name, {}, {}};
    for (size_t length = 0; length < 20; ++length) {
        c.lines.push_back(std::string(length, char('a' + length)));
        c.text += c.lines.back() + lineEnd;
    }
    return c;
}

class ListFileLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ListFileLines, SplitsAsWritten)
{
    EXPECT_EQ(PathList::splitLines(GetParam().text), GetParam().lines);
}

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
        LineCase{"BytesKeptAsTheyAre", "/m\xe9sica/\xff\xfe.mp3\n", {"/m\xe9sica/\xff\xfe.mp3"}},
        LineCase{"OtherControlBytesStayInTheLine", "a\x01\t\x0b\x0c\x0e\x1f\x7f\x80" "b\r\n\t\t\t\t\t\t\t\t\t\tc\n",
                 {"a\x01\t\x0b\x0c\x0e\x1f\x7f\x80" "b", "\t\t\t\t\t\t\t\t\t\tc"}},
        LineCase{"NulLateInALongLine", std::string("abcdefghijk\0lmnop\r\nq", 20), {"abcdefghijk"}},
        linesOfEveryLength("LineEndsAtEveryPlace", "\r\n"), linesOfEveryLength("LfsAtEveryPlace", "\n"),
        linesOfEveryLength("CrsAtEveryPlace", "\r")),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListFile, JoinPutsCrLfAfterEveryEntry)
{
    EXPECT_EQ(PathList::joinLines({}), "");
    EXPECT_EQ(PathList::joinLines({""}), "\r\n");
    EXPECT_EQ(PathList::joinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

TEST(ListFile, LoadThenSaveRewritesLineEndsAndKeepsBytes)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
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

namespace {

// Saves with a file-size limit that stops the write part-way, even for root.
std::string saveCutShort(PathList &list, const std::string &file, rlim_t limit = 4096)
{
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::string message;
    try {
        list.saveToFile(file);
    } catch (const PlatformError &e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    return message;
}

} // namespace

TEST(ListFile, FailedWriteLeavesTheOldFileIntact)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    const std::string old = "old\r\nlist\r\n";
    writeBytes(file, old);
    PathList list;
    for (int i = 0; i < 1000; ++i)
        list.append(std::string(100, 'x'));

    EXPECT_EQ(saveCutShort(list, file), "Stream write error");
    EXPECT_EQ(readBytes(file), old);
    EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files).size(), 1) << "a stray temporary file";
}

TEST(PathListIndex, OutsideTheListRaisesTheIndexError)
{
    PathList list;
    list.append("a");
    list.append("b");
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
    std::string text(mib - 1, 'a');
    text += "\r\nb";                       // CR ends the first read, LF starts the second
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

namespace {

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (const QString &name : QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
        names.push_back(name.toStdString());
    return names;
}

bool isLink(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

PathList listOf(std::initializer_list<const char *> items)
{
    PathList list;
    for (const char *item : items)
        list.append(item);
    return list;
}


} // namespace

TEST(ListFile, SaveKeepsTheOldFilesPermissionsElseTheUsualOnesAndTheOwnerMayReadAndWrite)
{
    struct Case {
        const char *name;
        mode_t umask;
        int oldMode; // -1: no file yet
        mode_t newMode;
    };
    const Case cases[] = {
        {"NoFileTakesTheUsualOnes", 022, -1, 0644},
        {"APrivateListStaysPrivate", 022, 0600, 0600},
        {"OtherBitsAreKept", 022, 0664, 0664},
        {"AnUmaskThatLeavesNoWriteIsOverruled", 0277, -1, 0600},
        {"AFileItsOwnerCannotReadBecomesReadable", 022, 0204, 0604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = dir.file("Lista.txt");
        if (c.oldMode >= 0) {
            writeBytes(file, "old\r\n");
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.oldMode)), 0);
        }
        PathList list = listOf({"a"});
        const mode_t mask = ::umask(c.umask);
        list.saveToFile(file);
        ::umask(mask);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.newMode);
    }
}

TEST(ListFile, SymbolicLinkIsWrittenThroughToItsTargetAndStaysALink)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // link -> what it names ('@': the folder)
        std::string target;                                      // the file that gets the list
        std::vector<std::string> inSub;                          // what "sub" holds afterwards
    };
    const Case cases[] = {
        {"relative", {{"Lista.txt", "sub/real.txt"}}, "sub/real.txt", {"real.txt"}},
        {"absolute", {{"Lista.txt", "@/sub/real.txt"}}, "sub/real.txt", {"real.txt"}},
        {"chain", {{"Lista.txt", "sub/hop"}, {"sub/hop", "real.txt"}}, "sub/real.txt", {"hop", "real.txt"}},
        {"dangling", {{"Lista.txt", "sub/new.txt"}}, "sub/new.txt", {"new.txt", "real.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
        writeBytes(dir.file("sub/real.txt"), "old\r\n");
        ASSERT_EQ(::chmod(dir.file("sub/real.txt").c_str(), 0604), 0);
        for (const auto &[link, named] : c.links) {
            const std::string to = named[0] == '@' ? dir.path() + named.substr(1) : named;
            ASSERT_EQ(::symlink(to.c_str(), dir.file(link).c_str()), 0);
        }
        PathList list = listOf({"/m/a.mp3", "b.mp3"});
        list.saveToFile(dir.file("Lista.txt"));
        EXPECT_EQ(readBytes(dir.file(c.target)), "/m/a.mp3\r\nb.mp3\r\n");
        for (const auto &link : c.links)
            EXPECT_TRUE(isLink(dir.file(link.first))) << link.first << " was replaced";
        EXPECT_EQ(filesIn(dir.file("sub")), c.inSub) << "a stray temporary file";
        EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"Lista.txt", "sub"}));
        if (c.target == "sub/real.txt") {
            struct stat st {};
            ASSERT_EQ(::stat(dir.file(c.target).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0604u) << "the target's permissions";
        }
    }
}

TEST(ListFile, LeftoversOfAKilledSaveAreRemovedByTheNextOne)
{
    ScratchDir dir;
    writeBytes(dir.file("Lista.txt"), "old\r\n");
    // What a save killed before its rename leaves: our own hidden name, unlocked.
    writeBytes(dir.file(".Lista.txt.corvanta-save-k1ll3d"), std::string(100000, 'x'));
    // A save still running elsewhere holds its file locked.
    writeBytes(dir.file(".Lista.txt.corvanta-save-Runn1n"), "partial");
    const int running = ::open(dir.file(".Lista.txt.corvanta-save-Runn1n").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);
    // Names of the user's own, however alike.
    writeBytes(dir.file("Lista.txt.ABC123"), "mine");
    writeBytes(dir.file(".Lista.txt.corvanta-save-toolong"), "mine too");
    writeBytes(dir.file(".Outra.txt.corvanta-save-abc123"), "another file's");

    PathList list = listOf({"novo"});
    list.saveToFile(dir.file("Lista.txt"));
    ::close(running);

    EXPECT_EQ(readBytes(dir.file("Lista.txt")), "novo\r\n");
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{".Lista.txt.corvanta-save-Runn1n", ".Lista.txt.corvanta-save-toolong",
                                        ".Outra.txt.corvanta-save-abc123", "Lista.txt", "Lista.txt.ABC123"}));
}

TEST(ListFile, AnUnreadListIsKeptAsideOnlyOnceTheNewFileIsComplete)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    ASSERT_EQ(::symlink("/proc/self/mem", file.c_str()), 0);
    PathList list;
    EXPECT_THROW(list.loadFromFile(file), PlatformError);
    EXPECT_EQ(list.unreadFile(), file);
    for (int i = 0; i < 100; ++i)
        list.append(std::string(100, 'x'));

    // A save that fails part-way leaves the unread file where it was.
    EXPECT_EQ(saveCutShort(list, file), "Stream write error");
    EXPECT_TRUE(isLink(file)) << "the unread list is gone";
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"Lista.txt"});

    // The next one keeps it aside (as the link it is) and writes a new file.
    list.saveToFile(file);
    char target[64] = {};
    EXPECT_GT(::readlink((file + ".bak").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/proc/self/mem");
    EXPECT_FALSE(isLink(file));
    EXPECT_EQ(readBytes(file).size(), 100u * 102);
    EXPECT_EQ(list.unreadFile(), "");

    // Later saves write over the new file and leave the kept one alone.
    ASSERT_EQ(::unlink((file + ".bak").c_str()), 0);
    writeBytes(file + ".bak", "kept");
    list.saveToFile(file);
    EXPECT_EQ(readBytes(file + ".bak"), "kept");
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"Lista.txt", "Lista.txt.bak"}));
}

TEST(ListFile, AnUnreadListIsKeptUnderTheFirstFreeNameAndNothingKeptIsReplaced)
{
    struct Case {
        const char *name;
        std::vector<std::string> taken; // names there before ('@': a dangling link)
        std::string keptAs;
    };
    const Case cases[] = {
        {"NoneTaken", {}, "Lista.txt.bak"},
        {"BakTaken", {"Lista.txt.bak"}, "Lista.txt.bak.1"},
        {"TwoTakenOneADanglingLink", {"Lista.txt.bak", "@Lista.txt.bak.1"}, "Lista.txt.bak.2"},
        {"AGapIsFilledFirst", {"Lista.txt.bak.1"}, "Lista.txt.bak"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = dir.file("Lista.txt");
        ASSERT_EQ(::symlink("/proc/self/mem", file.c_str()), 0);
        std::vector<std::string> expected = {"Lista.txt", c.keptAs};
        for (const std::string &taken : c.taken) {
            if (taken[0] == '@') {
                ASSERT_EQ(::symlink("nowhere", dir.file(taken.substr(1)).c_str()), 0);
            } else {
                writeBytes(dir.file(taken), "kept before: " + taken);
            }
            expected.push_back(taken[0] == '@' ? taken.substr(1) : taken);
        }
        std::sort(expected.begin(), expected.end());

        PathList list = listOf({"new"});
        EXPECT_EQ(list.keptAsideName(), "") << "nothing unread yet";
        EXPECT_THROW(list.loadFromFile(file), PlatformError);
        EXPECT_EQ(list.keptAsideName(), dir.file(c.keptAs));
        list.saveToFile(file);

        EXPECT_TRUE(isLink(dir.file(c.keptAs))) << "the unread list is not where it was said to go";
        EXPECT_EQ(readBytes(file), "new\r\n");
        for (const std::string &taken : c.taken) {
            if (taken[0] != '@') {
                EXPECT_EQ(readBytes(dir.file(taken)), "kept before: " + taken);
            }
        }
        EXPECT_EQ(filesIn(dir.path()), expected);
        EXPECT_EQ(list.keptAsideName(), "") << "kept already";
    }

    // An unread file that is gone by now leaves nothing to keep.
    ScratchDir dir;
    PathList list;
    EXPECT_THROW(list.loadFromFile(dir.file("Lista.txt")), PlatformError);
    EXPECT_EQ(list.unreadFile(), dir.file("Lista.txt"));
    EXPECT_EQ(list.keptAsideName(), "");
}

namespace {

// Puts a stand-in for fsync into the save while it lives.
struct SyncStandIn {
    explicit SyncStandIn(std::function<int(int)> sync) { PathList::syncToDisk = std::move(sync); }
    ~SyncStandIn() { PathList::syncToDisk = nullptr; }
};

} // namespace

TEST(ListFile, TheNewFileIsFlushedBeforeItsRenameAndTheFolderAfterIt)
{
    struct Case {
        const char *name;
        std::string failing; // which flush fails (EIO)
        std::string outcome, listAfter;
        std::vector<std::string> flushes;
    };
    const std::vector<std::string> both = {"file holding new, list old", "folder, list new"};
    const Case cases[] = {
        {"NoneFails", "", "saved", "new\r\n", both},
        {"TheFileFlushFails", "file", "Stream write error", "old\r\n", {"file holding new, list old"}},
        // The new file is in place by then: nothing to report.
        {"TheFolderFlushFails", "folder", "saved", "new\r\n", both},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = dir.file("Lista.txt");
        writeBytes(file, "old\r\n");
        struct stat folder {};
        ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
        auto holding = [](const std::string &text) { return text == "new\r\n" ? "new" : text == "old\r\n" ? "old" : "?"; };

        std::vector<std::string> flushes;
        SyncStandIn standIn([&](int fd) {
            struct stat st {};
            if (::fstat(fd, &st) != 0)
                return -1;
            std::string what;
            if (S_ISDIR(st.st_mode)) {
                what = st.st_dev == folder.st_dev && st.st_ino == folder.st_ino ? "folder" : "another folder";
                flushes.push_back(what + ", list " + holding(readBytes(file)));
            } else {
                std::string content(64, '\0');
                content.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd, content.data(), content.size(), 0))));
                what = "file";
                flushes.push_back("file holding " + std::string(holding(content)) + ", list " + holding(readBytes(file)));
            }
            if (what == c.failing) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        });
        PathList list = listOf({"new"});
        std::string outcome = "saved";
        try {
            list.saveToFile(file);
        } catch (const PlatformError &e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(readBytes(file), c.listAfter);
        EXPECT_EQ(flushes, c.flushes);
        EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"Lista.txt"}) << "a stray temporary file";
    }
}

TEST(ListFile, ASaveLeavesTheFileOfAnotherSaveStillWritingAlone)
{
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    writeBytes(file, "old\r\n");
    PathList first = listOf({"first"}), second = listOf({"second"});

    // The second save runs whole while the first holds its file, written and
    // not yet in place: its clean-up of leftovers must see that file as live.
    std::string secondOutcome;
    std::vector<std::string> duringFirst;
    bool started = false;
    SyncStandIn standIn([&](int fd) {
        if (!started) {
            started = true;
            try {
                second.saveToFile(file);
                secondOutcome = "saved";
            } catch (const PlatformError &e) {
                secondOutcome = e.what();
            }
            duringFirst = filesIn(dir.path());
        }
        return ::fsync(fd);
    });
    std::string firstOutcome = "saved";
    try {
        first.saveToFile(file);
    } catch (const PlatformError &e) {
        firstOutcome = e.what();
    }

    EXPECT_EQ(secondOutcome, "saved");
    ASSERT_EQ(duringFirst.size(), 2u) << "the first save's file is gone";
    EXPECT_EQ(duringFirst[0].rfind(".Lista.txt.corvanta-save-", 0), 0u) << duringFirst[0];
    EXPECT_EQ(firstOutcome, "saved");
    EXPECT_EQ(readBytes(file), "first\r\n");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"Lista.txt"});
}

TEST(ListFile, ANamedPipeDeviceOrSocketIsRefusedAtOnce)
{
    ScratchDir dir;
    const std::string fifo = dir.file("fifo"), device = dir.file("device"), socketFile = dir.file("socket");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketFile.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketFile.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    // (A socket cannot be opened at all: the system says why.)
    for (const auto &[path, why] : {std::pair{fifo, "Not a regular file"}, std::pair{device, "Not a regular file"},
                                    std::pair{socketFile, "No such device or address"}}) {
        PathList list = listOf({"kept"});
        try {
            list.loadFromFile(path); // a pipe with no writer would wait here for good
            ADD_FAILURE() << path << " was read";
        } catch (const PlatformError &e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + path + "\". " + why);
        }
        EXPECT_EQ(list.count(), 1);
    }
    ::close(sock);
}

TEST(ListFile, LongLinesComeBackByteForByte)
{
    // One line of 20 MB without a line end after twenty of 100 KB: nothing
    // cut, nothing added, and saved back with CR LF after each.
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) {
        lines.push_back(std::string(100 * 1024 - 1, static_cast<char>('a' + i)) + "\xff");
        text += lines.back() + (i % 2 ? "\n" : "\r\n");
    }
    std::string huge(20 << 20, 'h');
    for (size_t i = 0; i < huge.size(); i += 4099)
        huge[i] = static_cast<char>(0x80 + i % 100);
    lines.push_back(huge);
    text += huge;

    ScratchDir dir;
    writeBytes(dir.file("Lista.txt"), text);
    PathList list;
    list.loadFromFile(dir.file("Lista.txt"));
    ASSERT_EQ(list.count(), 21);
    for (int i = 0; i < 21; ++i)
        EXPECT_TRUE(list.get(i) == lines[static_cast<size_t>(i)]) << "entry " << i;
    list.saveToFile(dir.file("Lista.txt"));
    EXPECT_TRUE(readBytes(dir.file("Lista.txt")) == PathList::joinLines(lines));
}

// A big library's list costs far less than a string per path: each album's
// folder is kept once, so 100,000 tracks in albums of twelve (7 MB of paths)
// take about 6 MB with the reading on the way, where the same paths as
// strings take 11 (more under a sanitizer, both alike); and they come back
// byte for byte.
TEST(ListFile, ABigListCostsFarLessThanAStringPerPath)
{
    if (!PeakMemory::available())
        GTEST_SKIP() << "the kernel keeps no resettable peak";
    ScratchDir dir;
    const std::string file = dir.file("Lista.txt");
    const int entries = 100000;
    std::string text;
    for (int i = 0; i < entries; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "/home/usuario/Musica/Artista %04d/Album %02d/Faixa %07d - Cancao.mp3\r\n",
                      i / 120, i / 12 % 10, i);
        text += line;
    }
    writeBytes(file, text);
    int64_t listRise = 0, stringsRise = 0;
    {
        PeakMemory peak;
        PathList list;
        list.loadFromFile(file);
        listRise = peak.rise();
        ASSERT_EQ(list.count(), entries);
        EXPECT_EQ(list.get(entries - 1), "/home/usuario/Musica/Artista 0833/Album 03/Faixa 0099999 - Cancao.mp3");
        list.saveToFile(file);
    }
    {
        PeakMemory peak;
        std::vector<std::string> strings;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\r', at);
            strings.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        stringsRise = peak.rise();
    }
    EXPECT_LT(listRise, stringsRise * 2 / 3) << "strings " << stringsRise;
    EXPECT_TRUE(readBytes(file) == text);
}

TEST(ListFile, APathLongerThanTheSystemAllowsFailsWithItsReasonQuotedShort)
{
    const std::string path = "/" + std::string(5000, 'd') + "/Lista.txt";
    PathList list = listOf({"a"});
    struct Case {
        std::function<void()> run;
        std::string what;
    };
    for (const Case &c : {Case{[&] { list.loadFromFile(path); }, "Cannot open file"},
                          Case{[&] { list.saveToFile(path); }, "Cannot create file"}}) {
        try {
            c.run();
            ADD_FAILURE() << c.what;
        } catch (const PlatformError &e) {
            const std::string message = e.what();
            EXPECT_EQ(message, c.what + " \"" + FileHelpers::pathForMessage(path) + "\". File name too long");
            EXPECT_LT(message.size(), 400u);
        }
    }
    EXPECT_EQ(list.count(), 1);
}

// The permission cases need a user whom permissions stop: this suite is run
// again as nobody (uid and gid 65534) for the save itself.
namespace {

const uid_t Nobody = 65534;
const char *const ChildTarget = "CORVANTA_TEST_SAVE_TARGET";
const char *const ChildResult = "CORVANTA_TEST_SAVE_RESULT";
const char *const ChildCase = "CORVANTA_TEST_CASE";

// Runs work as an unprivileged user and returns what it returned: here when
// this process is one already, else in this program run again as nobody,
// where the disabled test childTest does the work and writes its result to
// the file named by ChildResult. The child also gets ChildTarget = target and
// ChildCase = caseName. Not run when no such user can be had.
AnotherUserRun runAsUnprivileged(const ScratchDir &scratch, const std::string &target, const char *childTest,
                                 const std::string &caseName, const std::function<std::string()> &work)
{
    if (::geteuid() != 0) {
        AnotherUserRun run;
        run.answer = work();
        run.ran = true;
        return run;
    }
    const std::string self = ownExecutable();
    if (self.empty()) {
        AnotherUserRun run;
        run.why = "the test program cannot be found to run it again";
        return run;
    }
    return runTestAsAnotherUser(self, std::string("ListFileAsUser.") + childTest,
                                {std::string(ChildTarget) + "=" + target, std::string(ChildCase) + "=" + caseName,
                                 "HOME=" + scratch.path()},
                                ChildResult, scratch.file("result"));
}

// The child's side: does the work for the parent and writes down its result.
void workForTheParent(const std::function<std::string(const std::string &target, const std::string &caseName)> &work)
{
    const char *target = std::getenv(ChildTarget);
    const char *result = std::getenv(ChildResult);
    const char *caseName = std::getenv(ChildCase);
    if (!target || !result || !caseName)
        GTEST_SKIP() << "run by the ListFileAsUser tests only";
    writeBytes(result, work(target, caseName));
}

// Saves the list {"a", "b"} to target; "saved" or the error's text.
std::string saveAB(const std::string &target)
{
    PathList list = listOf({"a", "b"});
    try {
        list.saveToFile(target);
        return "saved";
    } catch (const PlatformError &e) {
        return e.what();
    }
}

// Starts and exits of the player with its list at target, three of them: each
// loads the list into a new one, adds an entry ("r1", "r2", "r3") and saves
// it. With unreadableEveryTime the list is made unreadable (mode 000) before
// every start but the first (whose file the caller makes so). Returns what each
// round saw, then whether the list left behind reads back.
std::string loadAndSaveRounds(const std::string &target, bool unreadableEveryTime)
{
    const std::string folder = target.substr(0, target.rfind('/') + 1);
    std::string log;
    for (int round = 1; round <= 3; ++round) {
        if (round > 1 && unreadableEveryTime && ::chmod(target.c_str(), 0) != 0)
            return log + "chmod failed: " + std::strerror(errno);
        PathList list;
        try {
            list.loadFromFile(target);
            log += "read " + std::to_string(list.count());
        } catch (const PlatformError &) {
            const std::string kept = list.keptAsideName();
            log += "unread, kept as " + (kept.rfind(folder, 0) == 0 ? kept.substr(folder.size()) : "?" + kept);
        }
        list.append("r" + std::to_string(round));
        try {
            list.saveToFile(target);
            log += ", saved\n";
        } catch (const PlatformError &e) {
            log += std::string(", ") + e.what() + "\n";
        }
    }
    PathList check;
    try {
        check.loadFromFile(target);
        log += "left behind: read " + std::to_string(check.count());
    } catch (const PlatformError &e) {
        log += std::string("left behind: ") + e.what();
    }
    return log;
}

} // namespace

TEST(ListFileAsUser, DISABLED_SavesWhatTheParentAsks)
{
    workForTheParent([](const std::string &target, const std::string &) { return saveAB(target); });
}

TEST(ListFileAsUser, DISABLED_LoadsAndSavesInRounds)
{
    workForTheParent([](const std::string &target, const std::string &caseName) {
        return loadAndSaveRounds(target, caseName == "UnreadableEveryTime");
    });
}

namespace {

// A list saved in place: the old one and the new one of each case, and the
// file-size limit the save runs under (0: none).
struct InPlaceCase {
    const char *name;
    int oldEntries, newEntries;
    rlim_t limit;
    const char *outcome;
};
const InPlaceCase inPlaceCases[] = {
    // The new list does not fit: it is never begun, the old one stays whole.
    {"LongerListThatDoesNotFit", 100, 1000, 16384, "Stream write error"},
    {"LongerListThatFits", 100, 1000, 0, "saved"},
    // Written over a longer one, nothing of the old is left behind it.
    {"ShorterList", 1000, 10, 0, "saved"},
};

PathList numberedList(int entries, const char *stem)
{
    PathList list;
    for (int i = 0; i < entries; ++i)
        list.append("/musica/" + std::string(stem) + "/" + std::to_string(i) + std::string(20, 'x') + ".mp3");
    return list;
}

std::string bytesOf(const PathList &list)
{
    std::vector<std::string> lines;
    for (int i = 0; i < list.count(); ++i)
        lines.push_back(list.get(i));
    return PathList::joinLines(lines);
}

// Saves the case's new list to target under its limit; "saved" or the error's text.
std::string saveInPlaceCase(const std::string &target, const std::string &caseName)
{
    const auto c = std::find_if(std::begin(inPlaceCases), std::end(inPlaceCases),
                                [&](const InPlaceCase &k) { return caseName == k.name; });
    if (c == std::end(inPlaceCases))
        return "no such case";
    PathList list = numberedList(c->newEntries, "nova");
    if (c->limit == 0) {
        try {
            list.saveToFile(target);
            return "saved";
        } catch (const PlatformError &e) {
            return e.what();
        }
    }
    return saveCutShort(list, target, c->limit);
}

} // namespace

TEST(ListFileAsUser, DISABLED_SavesInPlace)
{
    workForTheParent([](const std::string &target, const std::string &caseName) { return saveInPlaceCase(target, caseName); });
}

// A list that can only be saved in place (its folder is not the user's to
// write) is never left half-written: when the new list's space cannot be
// had (a full disk; here a file-size limit), the old list stays byte for
// byte and the save says so; when it can, the file holds the new list alone.
TEST(ListFileAsUser, AListSavedInPlaceIsNeverLeftHalfWritten)
{
    for (const InPlaceCase &c : inPlaceCases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
        const std::string folder = scratch.file("list");
        const std::string file = folder + "/Lista.txt";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string old = bytesOf(numberedList(c.oldEntries, "velha"));
        writeBytes(file, old);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

        const AnotherUserRun run = runAsUnprivileged(scratch, file, "DISABLED_SavesInPlace", c.name,
                                                     [&] { return saveInPlaceCase(file, c.name); });
        if (!run.ran)
            GTEST_SKIP() << "no unprivileged user: " << run.why;
        EXPECT_EQ(run.answer, c.outcome);
        const bool saved = std::string(c.outcome) == "saved";
        EXPECT_TRUE(readBytes(file) == (saved ? bytesOf(numberedList(c.newEntries, "nova")) : old));
        EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Lista.txt"}) << "a stray temporary file";
    }
}

TEST(ListFileAsUser, PermissionsOfTheFileAndItsFolderCount)
{
    struct Case {
        const char *name;
        mode_t folderMode;
        int fileMode; // -1: no file
        bool usersOwn; // the file belongs to the user who saves (else to root)
        const char *outcome;
        mode_t modeAfter;
    };
    const Case cases[] = {
        // A file the user may not write is refused, though it could be renamed over.
        {"ReadOnlyFileInWritableFolder", 0777, 0444, false, "Permission denied", 0444},
        // A file the user may write is written, though nothing can be created beside it.
        {"WritableFileInReadOnlyFolder", 0755, 0666, false, "saved", 0666},
        // Written in place, the user's own file becomes readable by its owner too.
        {"OwnWriteOnlyFileInReadOnlyFolder", 0755, 0220, true, "saved", 0620},
        {"ReadOnlyFileInReadOnlyFolder", 0755, 0444, false, "Permission denied", 0444},
        {"NoFileInReadOnlyFolder", 0755, -1, false, "Permission denied", 0},
        {"WritableFileInWritableFolder", 0777, 0666, false, "saved", 0666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0);
        const std::string folder = scratch.file("list");
        const std::string file = folder + "/Lista.txt";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        if (c.fileMode >= 0) {
            writeBytes(file, "old\r\n");
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.fileMode)), 0);
            if (c.usersOwn && ::geteuid() == 0) {
                ASSERT_EQ(::chown(file.c_str(), Nobody, Nobody), 0);
            }
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

        const AnotherUserRun run = runAsUnprivileged(scratch, file, "DISABLED_SavesWhatTheParentAsks", c.name,
                                                     [&] { return saveAB(file); });
        if (!run.ran)
            GTEST_SKIP() << "no unprivileged user: " << run.why;
        const bool saved = std::string(c.outcome) == "saved";
        EXPECT_EQ(run.answer, saved ? "saved" : "Cannot create file \"" + file + "\". " + c.outcome);
        if (c.fileMode >= 0) {
            EXPECT_EQ(readBytes(file), saved ? "a\r\nb\r\n" : "old\r\n");
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.modeAfter) << "the file's permissions";
        }
        EXPECT_EQ(filesIn(folder), c.fileMode >= 0 ? std::vector<std::string>{"Lista.txt"} : std::vector<std::string>{})
            << "a stray temporary file";
    }
}

// The user's own list made unreadable (chmod 000): the first start cannot read
// it, and the first exit keeps it aside and writes a list the user can read.
// Nothing kept is ever written over, however often the list is made
// unreadable again.
TEST(ListFileAsUser, AnUnreadableListSurvivesEveryLaterStartAndExit)
{
    struct Case {
        const char *name;
        std::string rounds;                                     // what each start and exit saw
        std::vector<std::pair<std::string, std::string>> files; // the folder afterwards, with contents
    };
    const Case cases[] = {
        {"UnreadableAtTheFirstStart",
         "unread, kept as Lista.txt.bak, saved\n"
         "read 1, saved\n"
         "read 2, saved\n"
         "left behind: read 3",
         {{"Lista.txt", "r1\r\nr2\r\nr3\r\n"}, {"Lista.txt.bak", "original\r\n"}}},
        {"UnreadableEveryTime",
         "unread, kept as Lista.txt.bak, saved\n"
         "unread, kept as Lista.txt.bak.1, saved\n"
         "unread, kept as Lista.txt.bak.2, saved\n"
         "left behind: read 1",
         {{"Lista.txt", "r3\r\n"},
          {"Lista.txt.bak", "original\r\n"},
          {"Lista.txt.bak.1", "r1\r\n"},
          {"Lista.txt.bak.2", "r2\r\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0777), 0); // for the child's result
        const std::string folder = scratch.file("list");
        const std::string file = folder + "/Lista.txt";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        writeBytes(file, "original\r\n");
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
        if (::geteuid() == 0) { // the user's own folder and list
            ASSERT_EQ(::chown(folder.c_str(), Nobody, Nobody), 0);
            ASSERT_EQ(::chown(file.c_str(), Nobody, Nobody), 0);
        }

        const AnotherUserRun run = runAsUnprivileged(scratch, file, "DISABLED_LoadsAndSavesInRounds", c.name, [&] {
            return loadAndSaveRounds(file, std::string(c.name) == "UnreadableEveryTime");
        });
        if (!run.ran)
            GTEST_SKIP() << "no unprivileged user: " << run.why;
        EXPECT_EQ(run.answer, c.rounds);

        std::vector<std::string> names;
        for (const auto &[name, content] : c.files) {
            names.push_back(name);
            ASSERT_EQ(::chmod((folder + "/" + name).c_str(), 0600), 0) << name; // kept ones are unreadable
            EXPECT_EQ(readBytes(folder + "/" + name), content) << name;
        }
        EXPECT_EQ(filesIn(folder), names);
    }
}
