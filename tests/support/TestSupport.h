#pragma once
// Small helpers shared by the suites: a scratch folder, whole-file read and
// write, and waiting for a condition while the event loop runs.
#include <QTemporaryDir>
#include <functional>
#include <string>

class ScratchDir {
public:
    ScratchDir();
    std::string path() const;                          // no trailing '/'
    std::string file(const std::string &name) const;   // path() + "/" + name
private:
    QTemporaryDir dir_;
};

std::string readBytes(const std::string &path);
void writeBytes(const std::string &path, const std::string &bytes);
bool isRegularFile(const std::string &path);

// Runs the event loop until pred() holds or the time is up; returns pred().
bool waitUntil(const std::function<bool()> &pred, int timeoutMs);
