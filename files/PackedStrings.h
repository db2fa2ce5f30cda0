#pragma once
// A list of byte strings stored back to back in one buffer, with where each
// ends: a million short strings cost their bytes and 4 more each, not a
// string object and a heap block each (about 80 bytes more per entry).
// Reading an entry is a view into the buffer, valid until the list changes.
// Appending is amortised constant; removing one moves all that follow it.
//
// Where an entry ends is kept as its low bits (Low: 32 of them), and the high
// bits only where they change, which they never do below 4 GiB in all. (The
// suites use a smaller Low to pass that mark with a few bytes.)
#include "HugePages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

template <typename Low> class BasicPackedStrings {
public:
    size_t size() const { return lows_.size(); }
    bool empty() const { return lows_.empty(); }

    std::string_view operator[](size_t i) const
    {
        const uint64_t begin = i == 0 ? 0 : end(i - 1);
        return {bytes_.data() + begin, size_t(end(i) - begin)};
    }

    // Asks for where entry i ends (and the one before) to be brought into the
    // cache, for a look at the entry soon.
    void prefetch(size_t i) const
    {
        if (i > 0)
            __builtin_prefetch(&lows_[i - 1]);
        __builtin_prefetch(&lows_[i]);
    }

    void push_back(std::string_view text)
    {
        bytes_.append(text);
        closeOpen();
    }
    // An entry made piece by piece: its bytes appended, then closed as one.
    void appendToOpen(std::string_view piece) { bytes_.append(piece); }
    void closeOpen() { pushEnd(bytes_.size()); }
    bool hasOpen() const { return bytes_.size() != openStart(); }
    std::string_view open() const { return std::string_view(bytes_).substr(openStart()); }
    // Takes the first n bytes of the open entry out of it.
    void dropFromOpen(size_t n) { bytes_.erase(openStart(), n); }

    void erase(size_t i)
    {
        const uint64_t begin = i == 0 ? 0 : end(i - 1);
        const uint64_t length = end(i) - begin;
        bytes_.erase(size_t(begin), size_t(length));
        if (highs_.empty()) {
            // No high bits anywhere (nor will there be): shift the rest down.
            lows_.erase(lows_.begin() + std::ptrdiff_t(i));
            for (size_t k = i; k < lows_.size(); ++k)
                lows_[k] = Low(lows_[k] - length);
            return;
        }
        std::vector<uint64_t> after;
        after.reserve(size() - i - 1);
        for (size_t k = i + 1; k < size(); ++k)
            after.push_back(end(k) - length);
        lows_.resize(i);
        while (!highs_.empty() && highs_.back().first >= i)
            highs_.pop_back();
        for (const uint64_t e : after)
            pushEnd(e);
    }

    void clear()
    {
        bytes_.clear();
        lows_.clear();
        highs_.clear();
    }

    // Room for this many bytes in all, so that the buffer grows once.
    void reserveBytes(size_t bytes)
    {
        bytes_.reserve(bytes);
        HugePages::adviseFor(bytes_.data(), bytes_.capacity());
    }
    // Room for this many entries in all (memory not yet written costs none);
    // at least twice the room there was, so that many small batches do not
    // move the whole list each.
    void reserveEntries(size_t entries)
    {
        if (entries <= lows_.capacity())
            return;
        lows_.reserve(std::max(entries, 2 * lows_.capacity()));
        HugePages::adviseFor(lows_.data(), lows_.capacity() * sizeof(Low));
    }
    size_t bytes() const { return bytes_.size(); }

private:
    static constexpr int LowBits = int(sizeof(Low) * 8);

    size_t openStart() const { return empty() ? 0 : size_t(end(size() - 1)); }

    // (Below 4 GiB in all, as lists are, there are no high bits to look up.)
    uint64_t end(size_t i) const { return highs_.empty() ? lows_[i] : high(i) << LowBits | lows_[i]; }
    uint64_t high(size_t i) const
    {
        const auto after = std::upper_bound(highs_.begin(), highs_.end(), i,
                                            [](size_t index, const std::pair<size_t, uint64_t> &h) { return index < h.first; });
        return after == highs_.begin() ? 0 : std::prev(after)->second;
    }
    void pushEnd(uint64_t end)
    {
        const uint64_t highBits = end >> LowBits;
        if (highBits != (highs_.empty() ? 0 : highs_.back().second))
            highs_.emplace_back(size(), highBits);
        lows_.push_back(Low(end));
    }

    std::string bytes_;
    std::vector<Low> lows_;
    std::vector<std::pair<size_t, uint64_t>> highs_;   // (first entry, high bits), in order
};

using PackedStrings = BasicPackedStrings<uint32_t>;
