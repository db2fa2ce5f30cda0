#pragma once
// What TMediaPlayer needs of a sound output, and what its three threads share.
//
// A stream is one run of playback: from one position of one file on, and on
// into the files that follow it while their format stays the same. The UI
// thread makes it (Play) and ends it (Stop, Close); the decoder thread fills
// its ring buffer and hands it to the output; the output's own thread copies
// from the ring to the sound server and publishes what has been heard. Nobody waits for
// anybody: the three meet only in atomics and in the ring, which has one writer
// (the decoder) and one reader (the output).
#include "TrackMarks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// Single-producer, single-consumer byte ring; lock-free. The capacity is a power of two.
class PcmRing {
public:
    // The buffer is mapped on its own, so that it goes back to the system as
    // soon as the ring goes, however many tracks come and go.
    explicit PcmRing(size_t minimumBytes);
    ~PcmRing();
    PcmRing(const PcmRing &) = delete;
    PcmRing &operator=(const PcmRing &) = delete;
    size_t capacity() const { return mask_ + 1; }
    size_t readable() const;   // reader's view
    size_t writable() const;   // writer's view
    // Writer thread only: the free space at the write position that lies in one
    // piece (it stops at the buffer's end), to be filled in place, then
    // committed. The decoder writes straight into the ring, with no buffer of its own.
    std::pair<unsigned char *, size_t> writeArea() const;
    void commit(size_t bytes);   // at most what writeArea gave
    size_t read(void *data, size_t bytes);          // reader thread only; returns what was there
    // Reader thread, while the writer waits for it: keeps the first `bytes` of
    // what is readable and forgets the rest, as if it had never been written.
    void truncate(size_t bytes);

private:
    unsigned char *buffer_;
    size_t mask_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};

// One run of playback: tracks one after another in one format, carried by one
// ring and, on the server, by one stream. The decoder writes track after track
// into the ring and marks where each begins (marks); the output plays the ring
// and says how far the run has been heard, hence which track is heard. What the
// decoder has written but nobody has heard can be cut away again (cutAt).
struct OutputStream {
    enum class State { Waiting, Playing, Drained, Failed };

    explicit OutputStream(int64_t from) : from(from) {}

    const int64_t from;   // samples per channel into its first track's file where this run starts

    // Set by the decoder before it hands the run over: a run of another format
    // that this one is to follow. The output readies it, held, and lets it play
    // as soon as `after` has been heard to its end; it stays Waiting until then.
    std::shared_ptr<OutputStream> after;

    // Set by the decoder thread before it hands the stream to the output.
    long rate = 0;
    int channels = 0;
    std::string title;               // the first file's name, for the server's stream list
    std::unique_ptr<PcmRing> ring;
    size_t frameBytes() const { return size_t(channels) * 2; }
    TrackMarks marks;
    // Called on the output's thread whenever marks.heardTrack() moves on and
    // when the run has been heard to its end. Set before the hand-over.
    std::function<void()> onHeard;

    // UI thread -> others.
    std::atomic<bool> paused{false};      // wanted state; the output follows it
    std::atomic<bool> cancelled{false};   // Stop or Close: nothing more is wanted of it

    // Decoder -> output.
    std::atomic<bool> handed{false};      // the output has been given the stream (after start returned)
    std::atomic<bool> endOfData{false};   // everything decodable is in the ring
    // A cut: every frame from this one on is to go, from the ring and from the
    // server. Set by the player as soon as it knows; until then the output
    // takes nothing from the ring beyond it. Once the decoder has stopped
    // writing it asks for the cut (cutAsked) and writes nothing until the
    // output has done it (cuts).
    std::atomic<int64_t> cutAt{-1};
    std::atomic<bool> cutAsked{false};
    std::atomic<uint32_t> cuts{0};        // bumped by the output as each cut is done
    // Output thread: how much of the ring it may take, `taken` frames having
    // been taken so far: never beyond a cut to come.
    size_t readable(int64_t taken) const;

    // Output -> decoder: it wanted more than the ring held, wake it when there is more.
    std::atomic<bool> starved{false};
    // Counted (and signalled) whenever the decoder may have something to do:
    // ring space freed, a cut done, the stream cancelled, a new list of what
    // follows. The decoder notes the count, looks, and sleeps until it moves.
    uint32_t wakes() const
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        return wakes_;
    }
    void wakeDecoder()
    {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            ++wakes_;
        }
        wakeSignal_.notify_all();
    }
    void sleepUntilWoken(uint32_t seen)
    {
        std::unique_lock<std::mutex> lock(wakeMutex_);
        wakeSignal_.wait(lock, [&] { return wakes_ != seen; });
    }

    // Output thread: does the cut the decoder asked for, if it asked. `taken` is
    // what the output has read from the ring so far, in frames. Returns how
    // many of the frames taken lie at or beyond the cut (the output takes them
    // back from the server), or -1 when no cut was asked for.
    int64_t applyCut(int64_t taken);

    // Output -> UI thread.
    std::atomic<int64_t> heard{0};     // frames of the run heard so far
    std::atomic<int64_t> written{0};   // frames handed to the server (nothing beyond can be heard)
    // While the server plays the run on: the frame it would have reached at
    // the clock's zero (steady clock, microseconds), so that the heard frame
    // can be told between two reports; kClockStopped when it does not play on.
    static constexpr int64_t kClockStopped = INT64_MIN;
    std::atomic<int64_t> clockOrigin{kClockStopped};
    // The frame heard now: `heard`, carried on by the clock while it runs, never
    // beyond what was written.
    int64_t heardNow() const;
    std::atomic<State> state{State::Waiting};
    // Written once, before state becomes Failed.
    std::string failureText;
    bool failureIsOutput = true;     // the output or server failed, not the file
private:
    mutable std::mutex wakeMutex_;
    std::condition_variable wakeSignal_;
    uint32_t wakes_ = 0;
public:
    void fail(const std::string &text, bool output = true)
    {
        State expected = State::Waiting;
        State playing = State::Playing;
        if (state.load() == State::Failed || state.load() == State::Drained)
            return;
        failureText = text;
        failureIsOutput = output;
        if (!state.compare_exchange_strong(expected, State::Failed))
            state.compare_exchange_strong(playing, State::Failed);
    }
};

// A sound output kept for the life of a player. Every member returns at once,
// whatever the sound server does; they may be called from any thread.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Starts playing the run (format, title and ring are set); one with
    // `after` is readied and held until that one has been heard to its end.
    // Its state moves on by itself: Playing, then Drained once the ring is
    // empty after endOfData and all of it was heard, or Failed with a text for
    // the user.
    virtual void start(const std::shared_ptr<OutputStream> &stream) = 0;
    // Something changed: `paused`, a cut asked for, or more data after the
    // stream was starved.
    virtual void update(const std::shared_ptr<OutputStream> &stream) = 0;
    // Lets the stream go; nothing more is heard of it.
    virtual void drop(const std::shared_ptr<OutputStream> &stream) = 0;
};

using AudioOutputFactory = std::function<std::shared_ptr<AudioOutput>()>;
