// Where the list file and the picture live: beside the executable when the user
// may write there, else in the user's data folder. The folder that counts is
// the running program's own, so this suite runs a copy of itself from a folder
// made for each case, as nobody (uid and gid 65534) when it runs as root, whom
// no folder mode stops.
#include "AsAnotherUser.h"
#include "FileHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

// The copies run the test below alone, which writes its answer where ResultVariable says.
const char *const ResultVariable = "CORVANTA_TEST_RESULT";
const char *const ChildTest = "ListFileDirectoryChild.DISABLED_TellsItsAnswer";

} // namespace

TEST(ListFileDirectoryChild, DISABLED_TellsItsAnswer)
{
    const char *result = std::getenv(ResultVariable);
    if (!result)
        GTEST_SKIP() << "run by the ListFileDirectory tests only";
    writeBytes(result, FileHelpers::listFileDirectory());
}

TEST(ListFileDirectory, BesideTheExecutableWhenWritableElseInTheUsersDataFolder)
{
    // Everything the user gets is under the scratch folder, which everyone may
    // enter; the copies' folders are writable by everyone or by no one but root.
    ScratchDir scratch;
    const std::string root = scratch.path();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const std::string writable = root + "/writable/", readOnly = root + "/read-only/", out = root + "/out/";
    // A read-only folder that already holds a list (a per-user install whose
    // folder went read-only): its list stays the list.
    const std::string listed = root + "/listed/";
    for (const std::string &folder : {writable, readOnly, listed, out})
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0) << folder;
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    writeBytes(listed + "Lista.txt", "/m/a.mp3\r\n");
    for (const std::string &folder : {writable, readOnly, listed}) {
        std::error_code error;
        std::filesystem::copy_file(ownExecutable(), folder + "suite", error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(::chmod((folder + "suite").c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(writable.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(listed.c_str(), 0555), 0);

    const std::string data = root + "/data", home = root + "/home";
    struct Case {
        const char *name;
        const std::string &folder;
        std::vector<std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        // A per-user install keeps its files beside the executable, as ever.
        {"WritableFolder", writable, {"HOME=" + home, "XDG_DATA_HOME=" + data}, writable},
        {"DataHomeSet", readOnly, {"HOME=" + home, "XDG_DATA_HOME=" + data}, data + "/corvanta/"},
        {"DataHomeWithSlash", readOnly, {"HOME=" + home, "XDG_DATA_HOME=" + data + "/"}, data + "/corvanta/"},
        {"DataHomeUnset", readOnly, {"HOME=" + home}, home + "/.local/share/corvanta/"},
        {"DataHomeEmpty", readOnly, {"HOME=" + home, "XDG_DATA_HOME="}, home + "/.local/share/corvanta/"},
        // A relative value is to be ignored, as the base directory rules say.
        {"DataHomeRelative", readOnly, {"HOME=" + home, "XDG_DATA_HOME=data"}, home + "/.local/share/corvanta/"},
        // No folder of the user's at all: the executable's (the save then says why it fails).
        {"NoHome", readOnly, {}, readOnly},
        {"ListAlreadyThere", listed, {"HOME=" + home, "XDG_DATA_HOME=" + data}, listed},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AnotherUserRun run = runTestAsAnotherUser(c.folder + "suite", ChildTest, c.env, ResultVariable,
                                                        out + "result" + std::to_string(++n));
        ASSERT_TRUE(run.ran) << run.why;
        EXPECT_EQ(run.answer, c.expected);
    }
    // Asking makes nothing: the data folder is made by the save.
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(home));
    ::chmod(readOnly.c_str(), 0755); // so that the scratch folder can be removed
    ::chmod(listed.c_str(), 0755);
}
