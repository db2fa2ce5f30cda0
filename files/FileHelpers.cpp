#include "FileHelpers.h"

#include "DisplayText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace FileHelpers {

std::string executableDirectory()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "./";
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/') + 1);
}

std::string listFileDirectory()
{
    const std::string beside = executableDirectory();
    // A list already beside the executable stays the list, even when its
    // folder cannot be written just now: the save then says so, rather than
    // going somewhere else.
    struct stat st {};
    if (::access(beside.c_str(), W_OK | X_OK) == 0 || ::lstat((beside + "Lista.txt").c_str(), &st) == 0)
        return beside;
    // Installed where the user cannot write (system-wide): the XDG data folder.
    // Relative values are to be ignored, as the base directory rules say.
    auto absolute = [](const char *value) { return value && value[0] == '/' ? std::string(value) : std::string(); };
    std::string base = absolute(std::getenv("XDG_DATA_HOME"));
    if (base.empty()) {
        const std::string home = absolute(std::getenv("HOME"));
        if (home.empty())
            return beside;
        base = home + (home.back() == '/' ? "" : "/") + ".local/share";
    }
    return base + (base.back() == '/' ? "" : "/") + "corvanta/";
}

std::string fileNamePart(std::string_view path) { return std::string(fileNameView(path)); }

std::string_view fileNameView(std::string_view path)
{
    // '\\' and ':' keep lists written on other systems readable; '/' is ours.
    // One memrchr per separator: a list line may be hundreds of megabytes long.
    size_t start = 0;
    for (const int separator : {'\\', ':', '/'})
        if (const void *at = ::memrchr(path.data(), separator, path.size()))
            start = std::max(start, size_t(static_cast<const char *>(at) - path.data()) + 1);
    return path.substr(start);
}

bool fileExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int openRegularFile(const std::string &path, std::string &why)
{
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer,
    // and a device could wait for anything. The type is checked on the
    // descriptor itself, so a file swapped in between cannot slip through.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        why = st.st_mode == 0 ? std::strerror(err)
              : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                    : "Not a regular file";
        ::close(fd);
        return -1;
    }
    // Reads of a regular file may block as usual; callers choose their thread.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string pathForMessage(const std::string &path)
{
    return DisplayText::of(path);
}

void closeAside(int fd)
{
    if (fd < 0)
        return;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        ::close(fd); // no thread to be had: closed here rather than left open
    }
}

Descriptor::~Descriptor()
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace FileHelpers
