#pragma once
// Small helpers shared by the suites: a scratch folder, whole-file read and
// write, and waiting for a condition while the event loop runs.
#include <functional>
#include <string>
#include <vector>

// A folder of its own in the temporary folder, removed with all it holds when
// the object goes, whatever bytes the names in it are made of. Keep one for a
// whole run in a function-local static, never a leaked one: the folder goes
// with the process's normal end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path() const { return path_; }         // no trailing '/'
    std::string file(const std::string &name) const;   // path() + "/" + name
private:
    std::string path_;
};

std::string readBytes(const std::string &path);
void writeBytes(const std::string &path, const std::string &bytes);
bool isRegularFile(const std::string &path);
// The names of a folder's files, hidden ones included; none when it is missing.
std::vector<std::string> filesInFolder(const std::string &folder);

// Runs the event loop until pred() holds or the time is up; returns pred().
bool waitUntil(const std::function<bool()> &pred, int timeoutMs);
