#include "PathStore.h"

#include "FileHelpers.h"

#include <functional>

namespace {

// A folder longer than this is kept as part of the name: a hostile line of
// hundreds of megabytes is then never copied into the folders.
constexpr size_t LongestFolder = 4096;

} // namespace

PathStore::PathStore() : entries_(std::make_shared<Entries>())
{
    folders_.push_back({});
    slots_.assign(1024, 0);
}

std::string PathStore::path(size_t i) const
{
    const std::string_view f = folder(i), n = name(i);
    std::string whole;
    whole.reserve(f.size() + n.size());
    whole.append(f);
    whole.append(n);
    return whole;
}

std::string_view PathStore::Entries::fileName(size_t i) const
{
    // Where there is a folder, the name part is all that is kept after it.
    return folderOf[i] != 0 ? names[i] : FileHelpers::fileNameView(names[i]);
}

PathStore::NameParts PathStore::nameParts() const
{
    NameParts parts;
    parts.entries_ = entries_;
    return parts;
}

PathStore::Entries &PathStore::entries()
{
    if (entries_.use_count() > 1)
        entries_ = std::make_shared<Entries>(*entries_);
    return *entries_;
}

void PathStore::grow()
{
    std::vector<uint32_t> slots(slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t number = 1; number < folders_.size(); ++number) {
        size_t at = std::hash<std::string_view>()(folders_[number]) & mask;
        while (slots[at] != 0)
            at = (at + 1) & mask;
        slots[at] = number + 1;
    }
    slots_ = std::move(slots);
}

uint32_t PathStore::folderNumber(std::string_view folder)
{
    if (folder.empty())
        return 0;
    // The tracks of an album mostly follow one another.
    const std::vector<uint32_t> &folderOf = entries_->folderOf;
    if (!folderOf.empty() && folders_[folderOf.back()] == folder)
        return folderOf.back();
    const size_t mask = slots_.size() - 1;
    size_t at = std::hash<std::string_view>()(folder) & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask)
        if (folders_[slots_[at] - 1] == folder)
            return slots_[at] - 1;
    const auto number = uint32_t(folders_.size());
    folders_.push_back(folder);
    slots_[at] = number + 1;
    if (folders_.size() * 2 > slots_.size())
        grow();
    return number;
}

void PathStore::closeOpen()
{
    // The open path lies at the end of the names; its folder goes to the
    // folders, and the name part moves down over it.
    Entries &e = entries();
    const std::string_view open = e.names.open();
    const size_t nameStart = open.size() - FileHelpers::fileNameView(open).size();
    uint32_t number = 0;
    if (nameStart > 0 && nameStart <= LongestFolder) {
        number = folderNumber(open.substr(0, nameStart));
        e.names.dropFromOpen(nameStart);
    }
    totalBytes_ += open.size();
    e.names.closeOpen();
    e.folderOf.push_back(number);
}

void PathStore::push_back(std::string_view path)
{
    const size_t nameStart = path.size() - FileHelpers::fileNameView(path).size();
    uint32_t number = 0;
    if (nameStart > 0 && nameStart <= LongestFolder) {
        number = folderNumber(path.substr(0, nameStart));
        path.remove_prefix(nameStart);
    }
    totalBytes_ += nameStart + path.size();
    Entries &e = entries();
    e.names.push_back(path);
    e.folderOf.push_back(number);
}

void PathStore::erase(size_t i)
{
    totalBytes_ -= bytes(i);
    Entries &e = entries();
    e.names.erase(i);
    e.folderOf.erase(e.folderOf.begin() + std::ptrdiff_t(i));
}
