#include "PathList.h"

#include "PlatformError.h"

#include <cerrno>
#include <cstdio>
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

namespace {

// Cuts text into lines as it arrives in pieces: a line ends at CR, LF or CR LF
// (also when the CR and the LF arrive in different pieces), NUL ends the text,
// and a final line end adds no empty line.
class LineSplitter {
public:
    // False once a NUL has ended the text; later pieces are to be ignored.
    bool feed(std::string_view piece)
    {
        size_t pos = 0;
        if (crPending_ && !piece.empty()) {
            crPending_ = false;
            if (piece[0] == '\n')
                pos = 1;
        }
        while (pos < piece.size()) {
            const size_t end = piece.find_first_of(std::string_view("\r\n\0", 3), pos);
            if (end == std::string_view::npos) {
                partial_.append(piece.substr(pos));
                return true;
            }
            partial_.append(piece.substr(pos, end - pos));
            if (piece[end] == '\0')
                return false;
            lines_.push_back(std::move(partial_));
            partial_.clear();
            pos = end + 1;
            if (piece[end] == '\r') {
                if (pos == piece.size())
                    crPending_ = true;
                else if (piece[pos] == '\n')
                    ++pos;
            }
        }
        return true;
    }

    std::vector<std::string> finish()
    {
        if (!partial_.empty())
            lines_.push_back(std::move(partial_));
        return std::move(lines_);
    }

private:
    std::vector<std::string> lines_;
    std::string partial_;
    bool crPending_ = false;
};

} // namespace

std::vector<std::string> PathList::splitLines(std::string_view text)
{
    LineSplitter splitter;
    splitter.feed(text);
    return splitter.finish();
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

// The permissions a new list file gets: the old file's, else 0666 less the
// process's umask (read, not set: other threads may be creating files).
mode_t permissionsFor(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 07777;
    mode_t mask = 022;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &mask) == 1)
                break;
        std::fclose(status);
    }
    return 0666 & ~mask;
}

// Writes all of text, or throws "Stream write error".
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw PlatformError("Stream write error");
        text.remove_prefix(static_cast<size_t>(n));
    }
}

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

    // Large reads, cut into lines as they arrive: no per-line system calls and
    // no second copy of the whole file.
    LineSplitter splitter;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot open file", path, errno);
        }
        if (!splitter.feed({buffer.data(), static_cast<size_t>(n)}))
            break;
    }
    items_ = splitter.finish();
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
    // mkstemp makes the file private: give it the old file's permissions, or
    // those a plain create would.
    ::fchmod(file.fd, permissionsFor(path));

    // Written through a buffer of 1 MiB: no copy of the whole list in memory.
    constexpr size_t bufferSize = 1 << 20;
    std::string buffer;
    buffer.reserve(bufferSize);
    for (const std::string &item : items_) {
        buffer += item;
        buffer += "\r\n";
        if (buffer.size() >= bufferSize) {
            writeAll(file.fd, buffer);
            buffer.clear();
        }
    }
    writeAll(file.fd, buffer);
    int closed = ::fsync(file.fd) | ::close(file.fd);
    file.fd = -1;
    if (closed != 0)
        throw PlatformError("Stream write error");
    if (::rename(pending.path.c_str(), path.c_str()) != 0)
        throwFileError("Cannot create file", path, errno);
    pending.path.clear();
}
