#pragma once
// The paths of a track list, stored as folder and file name part: each
// distinct folder once, and per path its folder's number and its name part,
// back to back with the others. A list of a million tracks from a few
// thousand albums costs its names' bytes and 8 more per track, where whole
// paths cost three times that. The split is the one names are shown by: the
// name part is what follows the last '\', ':' or '/'.
//
// A path is put together again on reading (path()); its name part is a view
// where it lies (name()), valid until the store changes. Appending is
// amortised constant; removing one moves all that follow it. Folders stay
// once known (a removed track's folder is not looked for).
//
// The name parts can be held elsewhere without a copy (nameParts(), for the
// list box that shows them); while they are, the store's first change copies
// them, and the holder keeps them as they were.
#include "HugePages.h"
#include "PackedStrings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class PathStore {
    // Per path, what follows its folder, and the folder's number.
    struct Entries {
        PackedStrings names;
        std::vector<uint32_t> folderOf;
        // What follows the path's last '\', ':' or '/': its name part, looked
        // for only where the folder could not be kept apart.
        std::string_view fileName(size_t i) const;
    };

public:
    // The name parts of the paths there were when it was made, as fileName()
    // gives them; unchanged by later changes to the store.
    class NameParts {
    public:
        size_t size() const { return entries_ ? entries_->folderOf.size() : 0; }
        std::string_view operator[](size_t i) const { return entries_->fileName(i); }

    private:
        friend class PathStore;
        std::shared_ptr<const Entries> entries_;
    };

    PathStore();

    size_t size() const { return entries_->folderOf.size(); }
    std::string path(size_t i) const;
    std::string_view folder(size_t i) const { return folders_[entries_->folderOf[i]]; }
    std::string_view name(size_t i) const { return entries_->names[i]; }
    std::string_view fileName(size_t i) const { return entries_->fileName(i); }
    NameParts nameParts() const;
    size_t bytes(size_t i) const { return folder(i).size() + name(i).size(); }

    void push_back(std::string_view path);
    // The paths one after another, as push_back would; quicker for many paths
    // in many folders.
    void pushMany(const std::vector<std::string_view> &paths);
    void erase(size_t i);

    // A path made piece by piece: its bytes appended, then closed as one.
    void appendToOpen(std::string_view piece) { entries().names.appendToOpen(piece); }
    void closeOpen();
    bool hasOpen() const { return entries_->names.hasOpen(); }

    // Room for this many bytes of paths, so that the buffer grows once (a
    // path of hundreds of megabytes is held once, not twice).
    void reserveBytes(size_t bytes) { entries().names.reserveBytes(bytes); }
    // Room for this many paths, so that what is kept per path is not copied
    // and written anew as it grows (memory not yet written costs none).
    void reserve(size_t paths)
    {
        Entries &e = entries();
        e.names.reserveEntries(paths);
        if (paths > e.folderOf.capacity()) {
            e.folderOf.reserve(paths);
            HugePages::adviseFor(e.folderOf.data(), e.folderOf.capacity() * sizeof(uint32_t));
        }
    }
    // All the paths' bytes, as a file of them holds them.
    size_t totalBytes() const { return totalBytes_; }

private:
    uint32_t folderNumber(std::string_view folder) { return folderNumber(folder, hashOf(folder)); }
    uint32_t folderNumber(std::string_view folder, size_t hash);
    static size_t hashOf(std::string_view folder);
    // Where a path's folder ends: 0 when it has none that can be kept apart.
    static size_t folderEnd(std::string_view path);
    void pushSplit(std::string_view path, size_t folderEnd, size_t hash);
    void grow();
    // The entries, to be changed: copied first while name parts are held.
    Entries &entries();

    PackedStrings folders_;           // each distinct folder once; number 0 is none
    std::shared_ptr<Entries> entries_;
    std::vector<uint32_t> slots_;     // a hash table of folder numbers + 1; 0 is empty
    size_t totalBytes_ = 0;
};
