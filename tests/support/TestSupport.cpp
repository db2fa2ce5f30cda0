/*
 * Helpers for scratch folders, whole-file reading and writing, and waiting on a condition. A
 * scratch folder is made by its constructor and removed with its contents by its destructor.
 * Failing to make the folder, or to open a file for reading, throws, while cleaning up and listing
 * ignore errors.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QThread>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

ScratchDir::ScratchDir()
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in this string itself, so the path
    // is taken from it afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program_invocation_short_name + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a scratch folder");
    path_ = pattern;
}

namespace {

// Lets the owner into every folder of the tree, a test may have closed some.
void openUp(const std::filesystem::path &folder)
{
    std::error_code ignored;
    // The rights come before the listing, since a closed folder cannot be read. Links are not
    // followed, so folders outside the tree keep their rights.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
            openUp(entry.path());
}

} // namespace

ScratchDir::~ScratchDir()
{
    // By the names' bytes (Qt's removal skips names that are not UTF-8).
    openUp(path_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string &name) const { return path() + "/" + name; }

std::string readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    // An empty file sets the fail bit of `out`, but str() still returns the empty string.
    out << in.rdbuf();
    return out.str();
}

void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool isRegularFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool waitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0. Events are processed between tests because what is awaited may arrive through
    // this thread's event loop.
    while (!pred()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::vector<std::string> filesInFolder(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be opened gives an empty list. Subfolders are listed too, and the order
    // is unspecified.
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}
