#pragma once
// The program's command line: Corvanta [--help] [--version] [--] [FILE...].
// Read from the raw argument bytes before anything else starts, so that --help
// and --version work without a display.
#include <string>
#include <vector>

namespace CommandLine {

struct Request {
    // Refused: a FILE the list file cannot hold (a line break in its name);
    // error says which, in the list's own words, and nothing is to be done.
    enum class Action { Run, Help, Version, Error, Refused };
    Action action = Action::Run;
    std::vector<std::string> files; // absolute, raw bytes, in the order given
    std::string error;              // for Action::Error and Refused: what was wrong
};

// Reads arguments 1 .. argc-1. Relative FILE arguments are made absolute against
// currentFolder (no trailing '/' needed); their bytes are kept as they are,
// except that "." segments are dropped. "--" ends the options. Options are read
// first: --help and --version win over a FILE that is refused.
Request parse(int argc, const char *const *argv, const std::string &currentFolder);

// The process's current folder, or "" when it cannot be read.
std::string currentFolder();

// The texts printed for --help and --version.
std::string helpText(const std::string &programName);
std::string versionText(const std::string &version);

} // namespace CommandLine
