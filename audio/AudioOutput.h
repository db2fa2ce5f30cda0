#pragma once
// What TMediaPlayer needs of a sound output, and what its three threads share.
//
// A stream is one run of playback of one file from one position. The UI thread
// makes it (Play) and ends it (Stop, Close); the file's decoder thread fills its
// ring buffer and hands it to the output; the output's own thread copies from the
// ring to the sound server and publishes what has been heard. Nobody waits for
// anybody: the three meet only in atomics and in the ring, which has one writer
// (the decoder) and one reader (the output).
#include <atomic>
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

private:
    unsigned char *buffer_;
    size_t mask_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};

struct OutputStream {
    enum class State { Waiting, Playing, Drained, Failed };

    explicit OutputStream(int64_t from) : from(from) {}

    const int64_t from;   // samples per channel into the file where this run starts

    // Set by the player before the decoder hands the stream over: the run this
    // one is to follow without a gap (AudioOutput::follow), if any.
    std::shared_ptr<OutputStream> after;
    // Output -> player: it follows `after` in the same run on the server.
    std::atomic<bool> joined{false};

    // Set by the decoder thread before it hands the stream to the output.
    long rate = 0;
    int channels = 0;
    std::string title;               // the file name, for the server's stream list
    std::unique_ptr<PcmRing> ring;
    size_t frameBytes() const { return size_t(channels) * 2; }

    // UI thread -> others.
    std::atomic<bool> paused{false};      // wanted state; the output follows it
    std::atomic<bool> cancelled{false};   // Stop or Close: nothing more is wanted of it

    // Decoder -> output.
    std::atomic<bool> handed{false};      // the output has been given the stream (after start returned)
    std::atomic<bool> endOfData{false};   // everything decodable is in the ring

    // Output -> decoder: it wanted more than the ring held, wake it when there is more.
    std::atomic<bool> starved{false};
    // Bumped (and notified) whenever the decoder may have something to do: ring
    // space freed, the stream cancelled.
    std::atomic<uint32_t> wake{0};
    void wakeDecoder()
    {
        wake.fetch_add(1);
        wake.notify_all();
    }

    // Output -> UI thread.
    std::atomic<int64_t> heard{0};   // frames heard since `from`
    std::atomic<State> state{State::Waiting};
    // Written once, before state becomes Failed.
    std::string failureText;
    bool failureIsOutput = true;     // the output or server failed, not the file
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
    // Starts playing the stream (format, title and ring are set). Its state moves
    // on by itself: Playing, then Drained once the ring is empty after endOfData
    // and all of it was heard, or Failed with a text for the user.
    virtual void start(const std::shared_ptr<OutputStream> &stream) = 0;
    // Plays `next` straight after the last sample of `after`, in the same run on
    // the server, so that no silence comes between: when both have one format
    // and `after` is playing and has neither begun to drain nor been dropped.
    // Then next->joined is set and next is Playing; its `heard` counts from its
    // own first sample, and `after` is Drained once its last sample was heard
    // (Pause and drop of `after` hold and end both; dropping `next` alone ends
    // `after` where its data was when next's began to be written). Otherwise
    // nothing happens and next stays Waiting.
    virtual void follow(const std::shared_ptr<OutputStream> &after, const std::shared_ptr<OutputStream> &next) = 0;
    // Something changed: `paused`, or more data after the stream was starved.
    virtual void update(const std::shared_ptr<OutputStream> &stream) = 0;
    // Lets the stream go; nothing more is heard of it.
    virtual void drop(const std::shared_ptr<OutputStream> &stream) = 0;
};

using AudioOutputFactory = std::function<std::shared_ptr<AudioOutput>()>;
