#include "PathStore.h"

#include "FileHelpers.h"

#include <functional>

namespace {

// A folder longer than this is kept as part of the name: a hostile line of
// hundreds of megabytes is then never copied into the folders.
constexpr size_t LongestFolder = 4096;

} // namespace

PathStore::PathStore()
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

namespace {

// A slot holds a folder's number + 1 in its low half (0: empty) and the top
// half of the folder's hash in its high half, which turns away most other
// folders without looking at their bytes, far apart in memory.
uint64_t slotOf(uint32_t number, size_t hash) { return uint64_t(hash) >> 32 << 32 | (number + 1); }
uint32_t numberIn(uint64_t slot) { return uint32_t(slot) - 1; }
bool mayHold(uint64_t slot, size_t hash) { return slot >> 32 == uint64_t(hash) >> 32; }

} // namespace

std::string_view PathStore::fileName(size_t i) const
{
    // Where there is a folder, the name part is all that is kept after it.
    return folderOf_[i] != 0 ? name(i) : FileHelpers::fileNameView(name(i));
}

void PathStore::grow()
{
    std::vector<uint64_t> slots(slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (const uint64_t slot : slots_) {
        if (slot == 0)
            continue;
        size_t at = std::hash<std::string_view>()(folders_[numberIn(slot)]) & mask;
        while (slots[at] != 0)
            at = (at + 1) & mask;
        slots[at] = slot;
    }
    slots_ = std::move(slots);
}

uint32_t PathStore::folderNumber(std::string_view folder)
{
    if (folder.empty())
        return 0;
    // The tracks of an album mostly follow one another.
    if (!folderOf_.empty() && folders_[folderOf_.back()] == folder)
        return folderOf_.back();
    const size_t hash = std::hash<std::string_view>()(folder);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask)
        if (mayHold(slots_[at], hash) && folders_[numberIn(slots_[at])] == folder)
            return numberIn(slots_[at]);
    const auto number = uint32_t(folders_.size());
    folders_.push_back(folder);
    slots_[at] = slotOf(number, hash);
    if (folders_.size() * 2 > slots_.size())
        grow();
    return number;
}

void PathStore::closeOpen()
{
    // The open path lies at the end of the names; its folder goes to the
    // folders, and the name part moves down over it.
    const std::string_view open = names_.open();
    const size_t nameStart = open.size() - FileHelpers::fileNameView(open).size();
    uint32_t number = 0;
    if (nameStart > 0 && nameStart <= LongestFolder) {
        number = folderNumber(open.substr(0, nameStart));
        names_.dropFromOpen(nameStart);
    }
    totalBytes_ += open.size();
    names_.closeOpen();
    folderOf_.push_back(number);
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
    names_.push_back(path);
    folderOf_.push_back(number);
}

void PathStore::erase(size_t i)
{
    totalBytes_ -= bytes(i);
    names_.erase(i);
    folderOf_.erase(folderOf_.begin() + std::ptrdiff_t(i));
}
