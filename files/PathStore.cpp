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

size_t PathStore::hashOf(std::string_view folder) { return std::hash<std::string_view>()(folder); }

size_t PathStore::folderEnd(std::string_view path)
{
    const size_t end = path.size() - FileHelpers::fileNameView(path).size();
    return end <= LongestFolder ? end : 0;
}

void PathStore::grow()
{
    std::vector<uint32_t> slots(slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t number = 1; number < folders_.size(); ++number) {
        size_t at = hashOf(folders_[number]) & mask;
        while (slots[at] != 0)
            at = (at + 1) & mask;
        slots[at] = number + 1;
    }
    slots_ = std::move(slots);
}

uint32_t PathStore::folderNumber(std::string_view folder, size_t hash)
{
    if (folder.empty())
        return 0;
    // The tracks of an album mostly follow one another.
    const std::vector<uint32_t> &folderOf = entries_->folderOf;
    if (!folderOf.empty() && folders_[folderOf.back()] == folder)
        return folderOf.back();
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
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
    const size_t end = folderEnd(open);
    uint32_t number = 0;
    if (end > 0) {
        number = folderNumber(open.substr(0, end));
        e.names.dropFromOpen(end);
    }
    totalBytes_ += open.size();
    e.names.closeOpen();
    e.folderOf.push_back(number);
}

void PathStore::push_back(std::string_view path)
{
    const size_t end = folderEnd(path);
    pushSplit(path, end, end > 0 ? hashOf(path.substr(0, end)) : 0);
}

void PathStore::pushSplit(std::string_view path, size_t folderEnd, size_t hash)
{
    uint32_t number = 0;
    if (folderEnd > 0) {
        number = folderNumber(path.substr(0, folderEnd), hash);
        totalBytes_ += folderEnd;
        path.remove_prefix(folderEnd);
    }
    totalBytes_ += path.size();
    Entries &e = entries();
    e.names.push_back(path);
    e.folderOf.push_back(number);
}

void PathStore::pushMany(const std::vector<std::string_view> &paths)
{
    // In a list of many folders, looking a folder up mostly waits on memory:
    // its hash slot, then where the folder lies, then its bytes. The paths a
    // few places ahead have each of these asked for early, so that the waits
    // overlap with the work on the paths before them. (Only hints: a table
    // that grows meanwhile costs a few misses, never a wrong answer.)
    constexpr size_t SlotAhead = 12, PlaceAhead = 8, BytesAhead = 4, Ring = 16;
    struct Ahead {
        size_t folderEnd = 0, hash = 0;
    };
    Ahead ring[Ring];
    auto folderSlot = [this](const Ahead &a) { return slots_[a.hash & (slots_.size() - 1)]; };
    const size_t n = paths.size();
    for (size_t k = 0; k < n + SlotAhead; ++k) {
        if (k < n) {
            Ahead &a = ring[k % Ring];
            a.folderEnd = folderEnd(paths[k]);
            a.hash = a.folderEnd > 0 ? hashOf(paths[k].substr(0, a.folderEnd)) : 0;
            if (a.folderEnd > 0)
                __builtin_prefetch(&slots_[a.hash & (slots_.size() - 1)]);
        }
        if (k >= SlotAhead - PlaceAhead && k - (SlotAhead - PlaceAhead) < n) {
            const Ahead &a = ring[(k - (SlotAhead - PlaceAhead)) % Ring];
            if (const uint32_t slot = a.folderEnd > 0 ? folderSlot(a) : 0)
                folders_.prefetch(slot - 1);
        }
        if (k >= SlotAhead - BytesAhead && k - (SlotAhead - BytesAhead) < n) {
            const Ahead &a = ring[(k - (SlotAhead - BytesAhead)) % Ring];
            if (const uint32_t slot = a.folderEnd > 0 ? folderSlot(a) : 0)
                __builtin_prefetch(folders_[slot - 1].data());
        }
        if (k >= SlotAhead) {
            const size_t at = k - SlotAhead;
            const Ahead &a = ring[at % Ring];
            pushSplit(paths[at], a.folderEnd, a.hash);
        }
    }
}

void PathStore::erase(size_t i)
{
    totalBytes_ -= bytes(i);
    Entries &e = entries();
    e.names.erase(i);
    e.folderOf.erase(e.folderOf.begin() + std::ptrdiff_t(i));
}
