#include "PathList.h"

#include "PlatformError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void throwIndexError(int index)
{
    throw PlatformError("List index out of bounds (" + std::to_string(index) + ")");
}

std::string systemErrorText(int errnum)
{
    std::string text = std::strerror(errnum);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '.'))
        text.pop_back();
    return text;
}

const std::string &PathList::get(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return items_[static_cast<size_t>(index)];
}

void PathList::append(std::string item) { items_.push_back(std::move(item)); }

void PathList::remove(int index)
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    items_.erase(items_.begin() + index);
}

std::vector<std::string> PathList::splitLines(std::string_view text)
{
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
    return lines;
}

std::string PathList::joinLines(const std::vector<std::string> &lines)
{
    size_t size = 0;
    for (const auto &line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto &line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

namespace {

[[noreturn]] void throwFileError(const char *what, const std::string &path, int errnum)
{
    throw PlatformError(std::string(what) + " \"" + path + "\". " + systemErrorText(errnum));
}

// Closes a descriptor on every path out of a scope.
struct Descriptor {
    int fd;
    ~Descriptor() { if (fd >= 0) ::close(fd); }
};

// A file being written: removed again unless it was renamed into place.
struct PendingFile {
    std::string path;
    ~PendingFile() { if (!path.empty()) ::unlink(path.c_str()); }
};

} // namespace

void PathList::loadFromFile(const std::string &path)
{
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        throwFileError("Cannot open file", path, errno);

    // One read loop over the whole file: no per-line system calls.
    std::string text;
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && st.st_size > 0)
        text.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot open file", path, errno);
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    items_ = splitLines(text);
}

void PathList::saveToFile(const std::string &path) const
{
    // The new content goes to a file beside the target and replaces it by rename.
    PendingFile pending{path + ".XXXXXX"};
    Descriptor file{::mkstemp(pending.path.data())};
    if (file.fd < 0) {
        pending.path.clear();
        throwFileError("Cannot create file", path, errno);
    }
    // mkstemp makes the file private; give it the permissions a plain create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(file.fd, 0666 & ~mask);

    const std::string text = joinLines(items_);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw PlatformError("Stream write error");
        written += static_cast<size_t>(n);
    }
    int closed = ::fsync(file.fd) | ::close(file.fd);
    file.fd = -1;
    if (closed != 0)
        throw PlatformError("Stream write error");
    if (::rename(pending.path.c_str(), path.c_str()) != 0)
        throwFileError("Cannot create file", path, errno);
    pending.path.clear();
}
