#include "ArtStore.h"

#include <QCryptographicHash>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *extensionOf(std::string_view data, std::string mime)
{
    if (data.substr(0, 3) == "\xFF\xD8\xFF")
        return ".jpg";
    if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8))
        return ".png";
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (mime == "image/jpeg" || mime == "image/jpg" || mime == "jpg")
        return ".jpg";
    if (mime == "image/png" || mime == "png")
        return ".png";
    return nullptr;
}

// Creates the folder and those above it that are missing, as the base
// directory rules ask: readable by the user alone.
bool makeFolders(const std::string &folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    const size_t slash = folder.find_last_of('/');
    if (errno != ENOENT || slash == 0 || slash == std::string::npos)
        return false;
    return makeFolders(folder.substr(0, slash)) && (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
}

bool writeFully(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace

namespace ArtStore {

std::string folder()
{
    // Relative values are to be ignored, as the base directory rules say.
    auto absolute = [](const char *value) { return value && value[0] == '/' ? std::string(value) : std::string(); };
    std::string base = absolute(std::getenv("XDG_CACHE_HOME"));
    if (base.empty()) {
        const std::string home = absolute(std::getenv("HOME"));
        if (home.empty())
            return {};
        base = home + (home.back() == '/' ? "" : "/") + ".cache";
    }
    return base + (base.back() == '/' ? "" : "/") + "corvanta/art/";
}

std::string store(const std::string &folder, std::string_view picture, std::string mime)
{
    const char *extension = extensionOf(picture, std::move(mime));
    if (!extension || folder.empty())
        return {};
    const QByteArray hash = QCryptographicHash::hash(QByteArrayView(picture.data(), qsizetype(picture.size())),
                                                     QCryptographicHash::Sha256).toHex();
    const std::string name = hash.toStdString() + extension;
    const std::string path = folder + name;
    // A file of another size is a write cut short (the machine went down
    // before it reached the disk): written again rather than kept for good.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == picture.size())
        return path;
    if (!makeFolders(folder.substr(0, folder.size() - 1)))
        return {};
    // A hidden name of this process's own, so that no other writer's file and
    // no half-written picture is ever taken for the picture.
    static std::atomic<unsigned> written{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        temporary = folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++written);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST)
            return {};
    }
    if (fd < 0)
        return {};
    const bool whole = writeFully(fd, picture);
    if (::close(fd) != 0 || !whole || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return {};
    }
    return path;
}

} // namespace ArtStore
