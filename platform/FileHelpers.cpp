/*
 * Answers path questions by asking the system or by cutting the string, keeping no state between
 * calls.
 */
#include "FileHelpers.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace FileHelpers {

std::string executableDirectory()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "./";
    // readlink() writes no terminating NUL, so the length must come from n.
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/') + 1);
}

std::string fileNamePart(const std::string &path)
{
    // '\' and ':' keep lists written on other systems readable; '/' is ours.
    size_t cut = path.find_last_of("\\:/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool fileExists(const std::string &path)
{
    struct stat st {};
    // stat() follows links: a link to a file counts, a dangling one does not.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

} // namespace FileHelpers
