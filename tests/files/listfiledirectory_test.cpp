// Where the list file and the picture live: beside the executable when the user
// may write there, else in the user's data folder. The folder that counts is
// the running program's own, so this suite runs a copy of itself from a folder
// made for each case, as nobody (uid and gid 65534) when it runs as root, whom
// no folder mode stops.
#include "FileHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const ResultVariable = "CORVANTA_TEST_RESULT";

std::string ownExecutable()
{
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

struct CopyRun {
    bool ran = false;
    std::string answer, why;
};

// Runs `program` (a copy of this suite) for the child test below with exactly
// the environment `env`, and returns the folder it answered.
CopyRun runCopy(const std::string &program, const std::string &resultFile, std::vector<std::string> env)
{
    std::vector<std::string> args;
    if (::geteuid() == 0)
        args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), {program, "--gtest_filter=ListFileDirectoryChild.DISABLED_TellsItsAnswer",
                             "--gtest_also_run_disabled_tests"});
    env.push_back(std::string(ResultVariable) + "=" + resultFile);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = resultFile + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    CopyRun run;
    if (spawned != 0) {
        run.why = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!isRegularFile(resultFile)) {
        run.why = "the copy gave no answer (status " + std::to_string(status) + "): "
                  + (isRegularFile(log) ? readBytes(log) : std::string());
        return run;
    }
    run.ran = true;
    run.answer = readBytes(resultFile);
    return run;
}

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
        const CopyRun run = runCopy(c.folder + "suite", out + "result" + std::to_string(++n), c.env);
        ASSERT_TRUE(run.ran) << run.why;
        EXPECT_EQ(run.answer, c.expected);
    }
    // Asking makes nothing: the data folder is made by the save.
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(home));
    ::chmod(readOnly.c_str(), 0755); // so that the scratch folder can be removed
    ::chmod(listed.c_str(), 0755);
}
