/*
 * Runs one gtest test in a child process and takes its result back through a file. The command
 * line and environment are built as strings, then handed to posix_spawnp as pointer arrays. The
 * parent waits for the child to end before it looks for the answer; that file's presence, not the
 * exit status, decides whether the run counts.
 */
#include "AsAnotherUser.h"

#include "TestSupport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

std::string ownExecutable()
{
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no closing NUL, so the length comes from n.
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

AnotherUserRun runTestAsAnotherUser(const std::string &program, const std::string &test,
                                    std::vector<std::string> env, const std::string &answerVariable,
                                    const std::string &answerFile)
{
    std::vector<std::string> args;
    if (::geteuid() == 0)
        args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), {program, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
    env.push_back(answerVariable + "=" + answerFile);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    // These pointers reach into the strings of args and env, so neither vector may change from
    // here until the spawn.
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string log = answerFile + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 1 must be open on the log first: 2 becomes its copy, sharing one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    AnotherUserRun run;
    // posix_spawnp returns the error number itself, hence strerror(spawned).
    if (spawned != 0) {
        run.why = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!isRegularFile(answerFile)) {
        run.why = "the test gave no answer (status " + std::to_string(status) + "): "
                  + (isRegularFile(log) ? readBytes(log) : std::string());
        return run;
    }
    run.ran = true;
    run.answer = readBytes(answerFile);
    return run;
}
