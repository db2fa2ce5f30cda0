#pragma once
// Running one test of a suite in a process of its own, as a user whom file
// permissions stop, which root is not.
#include <string>
#include <vector>

// This test program's own file; empty when it cannot be found.
std::string ownExecutable();

struct AnotherUserRun {
    bool ran = false;     // the test wrote its answer
    std::string answer;   // what it wrote
    std::string why;      // else why not
};

// Runs the test `test` (disabled ones too) of `program`, a test program of
// these suites, as nobody (uid and gid 65534) when this process is root, else
// as this process's user. Its environment is `env` and no more than
// answerVariable=answerFile, where the test writes its answer, the system's
// PATH and an offscreen Qt. What it prints goes to answerFile + ".log".
AnotherUserRun runTestAsAnotherUser(const std::string &program, const std::string &test,
                                    std::vector<std::string> env, const std::string &answerVariable,
                                    const std::string &answerFile);
