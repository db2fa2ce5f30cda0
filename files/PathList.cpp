#include "PathList.h"

#include "FileHelpers.h"
#include "PlatformError.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio> // renameat2
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using FileHelpers::Descriptor;

bool PathList::canHold(std::string_view path)
{
    return path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void PathList::requireHoldable(const std::string &path)
{
    if (!canHold(path))
        throw PlatformError("O nome \"" + FileHelpers::pathForMessage(path)
                            + "\" tem uma quebra de linha ou um caractere nulo e não cabe na lista");
}

std::string systemErrorText(int errnum)
{
    std::string text = std::strerror(errnum);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string PathList::get(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return items_.path(static_cast<size_t>(index));
}

std::string_view PathList::namePart(int index) const
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    return items_.fileName(static_cast<size_t>(index));
}

void PathList::append(std::string_view item) { items_.push_back(item); }

void PathList::remove(int index)
{
    if (index < 0 || index >= count())
        throwIndexError(index);
    items_.erase(static_cast<size_t>(index));
}

namespace {

bool endsLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Where the next CR, LF or NUL lies in p[from, n), else n. A list is mostly
// path text, far above those bytes: eight bytes at a time are turned away
// at once when none of them is below 14.
size_t nextLineStop(const char *p, size_t from, size_t n)
{
    constexpr uint64_t ones = 0x0101010101010101, highBits = 0x8080808080808080;
    size_t i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (((word - ones * 14) & ~word & highBits) == 0)
            continue;
        for (size_t k = i; k < i + 8; ++k)
            if (endsLine(p[k]))
                return k;
    }
    for (; i < n; ++i)
        if (endsLine(p[i]))
            return i;
    return n;
}

// Cuts text into lines as it arrives in pieces, straight into where the lines
// are kept (a PathStore or PackedStrings): a line ends at CR, LF or CR LF
// (also when the CR and the LF arrive in different pieces), NUL ends the
// text, and a final line end adds no empty line. One pass over the bytes,
// looking at each once.
template <typename Lines> class LineSplitter {
public:
    explicit LineSplitter(Lines &lines) : lines_(lines) {}

    // False once a NUL has ended the text; later pieces are to be ignored.
    bool feed(std::string_view piece)
    {
        const char *p = piece.data();
        const size_t n = piece.size();
        size_t i = 0;
        if (crPending_ && n > 0) {
            crPending_ = false;
            if (p[0] == '\n')
                i = 1;
        }
        size_t start = i;
        for (; (i = nextLineStop(p, i, n)) < n; ++i) {
            const char c = p[i];
            if (c == '\0') {
                flush();
                lines_.appendToOpen(piece.substr(start, i - start));
                return false;
            }
            if (open_) {
                // The line began in an earlier piece (no line of this one
                // waits in the batch yet).
                lines_.appendToOpen(piece.substr(start, i - start));
                lines_.closeOpen();
                open_ = false;
            } else {
                batch_.push_back(piece.substr(start, i - start));
            }
            if (c == '\r') {
                if (i + 1 == n)
                    crPending_ = true;
                else if (p[i + 1] == '\n')
                    ++i;
            }
            start = i + 1;
        }
        flush();
        if (start < n) {
            lines_.appendToOpen(piece.substr(start));
            open_ = true;
        }
        return true;
    }

    void finish()
    {
        if (lines_.hasOpen())
            lines_.closeOpen();
    }

private:
    // The piece's whole lines go in together when their keeper can take many
    // at once.
    void flush()
    {
        if constexpr (requires { lines_.pushMany(batch_); })
            lines_.pushMany(batch_);
        else
            for (const std::string_view line : batch_)
                lines_.push_back(line);
        batch_.clear();
    }

    Lines &lines_;
    std::vector<std::string_view> batch_;   // whole lines of the piece being fed, in order
    bool crPending_ = false;
    bool open_ = false;   // a line is under way from an earlier piece
};

} // namespace

std::vector<std::string> PathList::splitLines(std::string_view text)
{
    PackedStrings packed;
    packed.reserveBytes(text.size());
    LineSplitter splitter(packed);
    splitter.feed(text);
    splitter.finish();
    std::vector<std::string> lines;
    lines.reserve(packed.size());
    for (size_t i = 0; i < packed.size(); ++i)
        lines.emplace_back(packed[i]);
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

[[noreturn]] void throwFileError(const char *what, const std::string &path, const std::string &why)
{
    std::string text = why;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '.'))
        text.pop_back();
    throw PlatformError(std::string(what) + " \"" + FileHelpers::pathForMessage(path) + "\". " + text);
}

[[noreturn]] void throwFileError(const char *what, const std::string &path, int errnum)
{
    throwFileError(what, path, systemErrorText(errnum));
}

// The permissions a plain create gives: 0666 less the process's umask (read,
// not set: other threads may be creating files).
mode_t usualPermissions()
{
    mode_t mask = 022;
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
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

// Every entry followed by CR LF, through a buffer of 1 MiB: no copy of the
// whole list in memory, and a long entry is written from where it lies.
void writeLines(int fd, const PathStore &items)
{
    constexpr size_t bufferSize = 1 << 20;
    std::string buffer;
    buffer.reserve(bufferSize);
    for (size_t i = 0; i < items.size(); ++i) {
        if (items.bytes(i) >= bufferSize) {
            writeAll(fd, buffer);
            buffer.clear();
            writeAll(fd, items.folder(i));
            writeAll(fd, items.name(i));
        } else {
            buffer += items.folder(i);
            buffer += items.name(i);
        }
        buffer += "\r\n";
        if (buffer.size() >= bufferSize) {
            writeAll(fd, buffer);
            buffer.clear();
        }
    }
    writeAll(fd, buffer);
}

// fsync, or what a test put in its place.
int flushToDisk(int fd)
{
    return PathList::syncToDisk ? PathList::syncToDisk(fd) : ::fsync(fd);
}

// Flushes to the disk, then closes: a write the disk refuses late (a full
// disk over the network, say) is still reported.
void finishFile(Descriptor &file)
{
    if (flushToDisk(file.fd) != 0)
        throw PlatformError("Stream write error");
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        throw PlatformError("Stream write error");
}

std::string folderOf(const std::string &path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

std::string nameOf(const std::string &path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Follows symbolic links to the name they finally stand for, which need not
// exist yet. Returns 0, or the errno that stopped it.
int resolveLinks(std::string &path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0; // the end of the chain (missing names are the caller's business)
        std::vector<char> buffer(PATH_MAX);
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return errno;
        std::string target(buffer.data(), static_cast<size_t>(n));
        if (target.empty())
            return ENOENT;
        path = target[0] == '/' ? target : folderOf(path) + "/" + target;
    }
    return ELOOP;
}

// Temporary files of our own save are ".<name>.corvanta-save-XXXXXX" beside
// the file: hidden, and not a name anyone else picks. The name part is cut so
// that the whole stays within the system's limit for one name.
std::string savePrefix(const std::string &name)
{
    std::string prefix = ".";
    prefix.append(name, 0, 200);
    prefix += ".corvanta-save-";
    return prefix;
}

// Removes what a save killed before its rename left in a folder: files named
// like ours that no running save holds locked.
void removeLeftovers(const std::string &folder, const std::string &prefix)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return; // an unreadable folder: nothing we could clean anyway
    const int dirFd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix)
            continue;
        Descriptor file{::openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// A file being written: removed again unless it was renamed into place.
struct PendingFile {
    std::string path;
    ~PendingFile() { if (!path.empty()) ::unlink(path.c_str()); }
};

// The last resort for a writable file in a folder where nothing can be
// created: the file itself is written over.
void writeInPlace(const std::string &target, const std::string &path, const PathStore &items)
{
    Descriptor file{::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0)
        throwFileError("Cannot create file", path, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        throwFileError("Cannot create file", path, errno);
    if (!S_ISREG(st.st_mode))
        throwFileError("Cannot create file", path, "Not a regular file");
    // Our own file is left readable and writable by us, as a new one would be
    // (someone else's keeps its permissions: they are not ours to change).
    if (st.st_uid == ::geteuid() && (st.st_mode & 0600) != 0600
        && ::fchmod(file.fd, (st.st_mode & 07777) | 0600) != 0)
        throwFileError("Cannot create file", path, errno);
    if (::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK) != 0)
        throwFileError("Cannot create file", path, errno);
    // The space for the whole new list is had before its first byte goes over
    // the old one: a full disk (or a file-size limit) leaves the old list as
    // it was, rather than cut off part-way. The old bytes stay until the new
    // ones are written over them, and what the new list does not reach is cut
    // off last.
    const off_t size = off_t(items.totalBytes() + 2 * items.size());
    if (size > 0 && ::posix_fallocate(file.fd, 0, size) != 0)
        throw PlatformError("Stream write error");
    writeLines(file.fd, items);
    if (::ftruncate(file.fd, size) != 0)
        throw PlatformError("Stream write error");
    finishFile(file);
}

bool namesSomething(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names a file kept aside may take, in the order they are tried.
std::string keptName(const std::string &path, unsigned number)
{
    return number == 0 ? path + ".bak" : path + ".bak." + std::to_string(number);
}

// Moves from to the free name to, never over another name. Returns 0, or the
// errno that stopped it (EEXIST: to is taken).
int moveToFreeName(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system (or kernel) that cannot rename without replacing: look first.
    if (namesSomething(to))
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Keeps the file at path under the first free name of keptName while it stays
// in place for now: a second name for it, else (where there are no hard links,
// or the user may not make one) a move, which `undo` reverses. Whatever path
// names is kept, a symbolic link as a link. A name already taken is skipped,
// never replaced: it may hold a list kept aside by an earlier save.
struct KeptAside {
    std::string path, bak;
    bool moved = false;

    explicit KeptAside(const std::string &file) : path(file)
    {
        for (unsigned number = 0;; ++number) {
            bak = keptName(path, number);
            if (::link(path.c_str(), bak.c_str()) == 0)
                return;
            if (errno == EEXIST)
                continue;
            if (errno == ENOENT && !namesSomething(path)) {
                bak.clear();
                return; // nothing left to keep
            }
            const int err = moveToFreeName(path, bak);
            if (err == 0) {
                moved = true;
                return;
            }
            if (err != EEXIST)
                throwFileError("Cannot create file", path, err);
        }
    }
    // The save failed: the file is where it was, under its one name.
    void undo()
    {
        if (moved) {
            ::rename(bak.c_str(), path.c_str());
            return;
        }
        struct stat atPath {}, atBak {};
        if (!bak.empty() && ::lstat(path.c_str(), &atPath) == 0 && ::lstat(bak.c_str(), &atBak) == 0
            && atPath.st_dev == atBak.st_dev && atPath.st_ino == atBak.st_ino)
            ::unlink(bak.c_str());
    }
};

// Makes the folder's entries durable: the rename into it, and a name kept
// aside there.
void flushFolder(const std::string &folder)
{
    Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)};
    // Not reported, nor when the folder cannot be opened: the new file is
    // complete, flushed and in place, and the old one is gone, so "the save
    // failed" would be untrue and a second try could do no better; some file
    // systems refuse to flush folders at all (EINVAL), where every save would
    // fail. What is lost is only the guarantee against a crash in the next
    // moments.
    if (dir.fd >= 0)
        (void)flushToDisk(dir.fd);
}

} // namespace

std::string PathList::keptAsideName() const
{
    if (unreadFile_.empty() || !namesSomething(unreadFile_))
        return {};
    for (unsigned number = 0;; ++number) {
        std::string name = keptName(unreadFile_, number);
        if (!namesSomething(name))
            return name;
    }
}

void PathList::loadFromFile(const std::string &path)
{
    std::string why;
    Descriptor file{FileHelpers::openRegularFile(path, why)};
    if (file.fd < 0) {
        unreadFile_ = path;
        throwFileError("Cannot open file", path, why);
    }
    struct stat st {};
    const size_t size = ::fstat(file.fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;

    // Large reads, cut into lines as they arrive, into one buffer the size of
    // the file (a 200 MB line costs 200 MB, not twice that): no per-line
    // system calls, no second copy of the file, no string per line.
    PathStore lines;
    lines.reserveBytes(size);
    // As many paths as a list of paths of 32 bytes or more holds: most lists;
    // more lines only grow the room as usual.
    lines.reserve(size / 32);
    LineSplitter splitter(lines);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            unreadFile_ = path;
            throwFileError("Cannot open file", path, errno);
        }
        if (!splitter.feed({buffer.data(), static_cast<size_t>(n)}))
            break;
    }
    splitter.finish();
    items_ = std::move(lines);
    if (unreadFile_ == path)
        unreadFile_.clear();
}

void PathList::saveToFile(const std::string &path)
{
    // A file we could not read is kept aside, link or not, and a new one takes
    // its name; otherwise a link is followed to the file it names.
    const bool keepAside = !unreadFile_.empty() && unreadFile_ == path;
    std::string target = path;
    if (!keepAside)
        if (int err = resolveLinks(target))
            throwFileError("Cannot create file", path, err);

    // (A file kept aside is looked at, not followed: a link there gives its
    // successor no permissions of its own.)
    struct stat old {};
    const bool exists = (keepAside ? ::lstat(target.c_str(), &old) : ::stat(target.c_str(), &old)) == 0;
    if (exists && !keepAside) {
        if (S_ISDIR(old.st_mode))
            throwFileError("Cannot create file", path, EISDIR);
        // Renaming over a file would replace it whatever its permissions say:
        // ask what a plain create would be allowed to do.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            throwFileError("Cannot create file", path, errno);
    }
    // Whatever the old file allowed, the owner may read and write the new one:
    // a list saved unreadable would be kept aside again at every start.
    const mode_t mode = (exists && S_ISREG(old.st_mode) ? old.st_mode & 07777 : usualPermissions()) | 0600;

    const std::string folder = folderOf(target);
    const std::string prefix = savePrefix(nameOf(target));
    removeLeftovers(folder, prefix);

    PendingFile pending{folder + "/" + prefix + "XXXXXX"};
    Descriptor file{::mkostemp(pending.path.data(), O_CLOEXEC)};
    if (file.fd < 0) {
        const int err = errno;
        pending.path.clear();
        if (exists && !keepAside && (err == EACCES || err == EPERM)) {
            writeInPlace(target, path, items_);
            return;
        }
        throwFileError("Cannot create file", path, err);
    }
    // Held until the file is in place: a save running elsewhere leaves it be.
    // (Where locks are not supported, no save removes it either.)
    (void)::flock(file.fd, LOCK_EX | LOCK_NB);
    // mkstemp makes the file private: give it the old file's permissions, or
    // those a plain create would.
    if (::fchmod(file.fd, mode) != 0)
        throwFileError("Cannot create file", path, errno);

    writeLines(file.fd, items_);
    if (flushToDisk(file.fd) != 0)
        throw PlatformError("Stream write error");

    std::optional<KeptAside> kept;
    if (keepAside)
        kept.emplace(path);
    if (::rename(pending.path.c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (kept)
            kept->undo();
        throwFileError("Cannot create file", path, err);
    }
    pending.path.clear();
    if (keepAside)
        unreadFile_.clear();
    flushFolder(folder);
    // Flushed above; closed only now, so that the lock covered the file until
    // it was in place.
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        throw PlatformError("Stream write error");
}
