#pragma once
// Where each track begins in one run of playback, and which of them is heard.
//
// A run carries tracks one after another in one ring and one server stream;
// frames are counted from the run's first. The decoder adds a mark as it
// begins each track; the output says how far the run has been heard, and
// learns from that when a later track begins to be heard. A cut takes every
// track from a frame on out of the run again (what follows changed before it
// was heard). Both outputs, the real one and the tests' fake, go through this
// one class, so that they agree on where a track begins and ends.
//
// Threads: add() is the decoder's, hear(), cutFrom() and nextBoundary() the
// output's; heardTrack() and begin() may be called from any thread. The lock is
// held only for a few instructions.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class TrackMarks {
public:
    // The next track begins `frame` frames into the run (at or after the last
    // mark). Returns its number in the run: 0 for the first.
    int add(int64_t frame);
    // Every track that begins at `frame` or later goes; the numbers of tracks
    // added afterwards follow on from the ones left.
    void cutFrom(int64_t frame);
    // The run has been heard up to `heard` frames (it never goes back; at its
    // end, INT64_MAX). True when this made a later track the one heard.
    bool hear(int64_t heard);
    // The first frame of the first track not heard yet, or -1 when there is none.
    int64_t nextBoundary() const;

    // The number of the track heard now; -1 before the run is heard at all.
    int heardTrack() const { return heard_.load(std::memory_order_acquire); }
    // Where track `number` begins; -1 when there is no such track.
    int64_t begin(int number) const;
    int count() const;

private:
    mutable std::mutex mutex_;
    std::vector<int64_t> begins_;
    std::atomic<int> heard_{-1};
};
