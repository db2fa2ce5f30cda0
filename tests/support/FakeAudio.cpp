#include "FakeAudio.h"

#include "MediaPlayer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <vector>

struct FakeAudio::Shared {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<OutputStream>> streams;   // started, not dropped
    std::map<const OutputStream *, long> playedMs;         // clock time each has played
    std::string refusal;
    int started = 0;
    // Bumped and notified whenever the decoder hands the output something.
    std::atomic<uint32_t> news{0};
    void notify()
    {
        news.fetch_add(1);
        news.notify_all();
    }
    // Waits, without a clock, until the stream's ring has something, its data has
    // ended or it was cancelled. The decoder tells a starved stream's output when
    // it has put more in (update), so the output says it is starved first.
    void waitForData(OutputStream &s)
    {
        for (;;) {
            const uint32_t seen = news.load();
            s.starved.store(true);
            if (s.ring->readable() > 0 || s.endOfData.load() || s.cancelled.load())
                return;
            s.wakeDecoder();
            news.wait(seen);
        }
    }
};

struct FakeAudio::Output : AudioOutput {
    explicit Output(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    void start(const std::shared_ptr<OutputStream> &stream) override
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (stream->cancelled.load())
            return;   // stopped before the decoder handed it over: dropped already
        ++shared->started;
        if (!shared->refusal.empty()) {
            stream->fail(shared->refusal);
            return;
        }
        OutputStream::State waiting = OutputStream::State::Waiting;
        stream->state.compare_exchange_strong(waiting, OutputStream::State::Playing);
        shared->streams.push_back(stream);
    }
    void update(const std::shared_ptr<OutputStream> &) override { shared->notify(); }
    void drop(const std::shared_ptr<OutputStream> &stream) override
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        auto &all = shared->streams;
        all.erase(std::remove(all.begin(), all.end(), stream), all.end());
        shared->playedMs.erase(stream.get());
    }
    std::shared_ptr<Shared> shared;
};

FakeAudio::FakeAudio() : shared_(std::make_shared<Shared>())
{
    auto shared = shared_;
    TMediaPlayer::setOutputFactory([shared] { return std::make_shared<Output>(shared); });
}

FakeAudio::~FakeAudio() { TMediaPlayer::setOutputFactory({}); }

void FakeAudio::advance(long ms) { play(ms, false); }

void FakeAudio::playThroughPause(long ms) { play(ms, true); }

void FakeAudio::play(long ms, bool evenIfPaused)
{
    std::vector<std::shared_ptr<OutputStream>> streams;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        streams = shared_->streams;
    }
    for (const auto &s : streams) {
        if ((s->paused.load() && !evenIfPaused) || s->state.load() != OutputStream::State::Playing)
            continue;
        const size_t frame = s->frameBytes();
        long *at = nullptr;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            at = &shared_->playedMs[s.get()];
        }
        long &clock = *at;
        // Whole frames, rounded up, so that the position in ms is the clock's.
        auto framesAt = [&](long at) { return (int64_t(at) * s->rate + 999) / 1000; };
        int64_t wanted = framesAt(clock + ms) - framesAt(clock);
        clock += ms;
        std::vector<char> sink(4096 * frame);
        while (wanted > 0) {
            const bool end = s->endOfData.load();
            const size_t got = s->ring->read(sink.data(), std::min(sink.size(), size_t(wanted) * frame));
            s->heard.fetch_add(int64_t(got / frame));
            wanted -= int64_t(got / frame);
            s->wakeDecoder();
            if (got == 0) {
                if (end) {
                    s->state.store(OutputStream::State::Drained);
                    break;
                }
                if (s->cancelled.load())
                    break;
                shared_->waitForData(*s);   // the decoder is a few milliseconds behind
            }
        }
        // Whether what was taken was the last of it: wait until the decoder has
        // either put more in or said that nothing more comes.
        shared_->waitForData(*s);
        if (s->endOfData.load() && s->ring->readable() == 0)
            s->state.store(OutputStream::State::Drained);
    }
}

void FakeAudio::refuseStreams(const std::string &text)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->refusal = text;
}

void FakeAudio::failRunning(const std::string &text)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (const auto &s : shared_->streams)
        s->fail(text);
    shared_->streams.clear();
    shared_->playedMs.clear();
}

int FakeAudio::started() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->started;
}

int FakeAudio::running() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return int(std::count_if(shared_->streams.begin(), shared_->streams.end(), [](const auto &s) {
        return s->state.load() == OutputStream::State::Playing && !s->cancelled.load();
    }));
}

bool FakeAudio::settle(const TMediaPlayer &player)
{
    player.waitUntilSettled();
    return true;
}
