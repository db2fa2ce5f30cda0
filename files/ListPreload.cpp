#include "ListPreload.h"

#include <exception>

namespace {

ListPreload *current = nullptr; // the preload under way; set and read on one thread

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

ListPreload::ListPreload(std::string path) : path_(std::move(path))
{
    if (!current)
        current = this;
    reader_ = std::thread([this] { read(); });
}

ListPreload::~ListPreload()
{
    finish();
    if (current == this)
        current = nullptr;
}

void ListPreload::finish()
{
    if (reader_.joinable())
        reader_.join();
}

void ListPreload::read()
{
    if (::stat(path_.c_str(), &before_) != 0 || !S_ISREG(before_.st_mode))
        return;
    try {
        PathList list;
        list.loadFromFile(path_);
        struct stat after {};
        if (::stat(path_.c_str(), &after) == 0 && sameFile(before_, after))
            list_ = std::move(list);
    } catch (const std::exception &) {
        // Read again by the window, which says why.
    }
}

std::optional<PathList> ListPreload::take(const std::string &path)
{
    ListPreload *preload = current;
    if (!preload || preload->path_ != path)
        return std::nullopt;
    current = nullptr;
    preload->finish();
    // Taken out in any case: a list read for nothing is not kept till the exit.
    std::optional<PathList> list = std::move(preload->list_);
    preload->list_.reset();
    struct stat now {};
    if (!list || ::stat(path.c_str(), &now) != 0 || !sameFile(preload->before_, now))
        return std::nullopt;
    return list;
}
