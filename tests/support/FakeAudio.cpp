#include "FakeAudio.h"

#include "MediaPlayer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

struct FakeAudio::Shared {
    mutable std::mutex mutex;   // held around every read of a ring and every cut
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
    static bool held(const OutputStream &s) { return s.state.load() == OutputStream::State::Waiting; }
    // Heard up to `frames`: a later track heard now is said, as the real output says it.
    static void hear(OutputStream &s, int64_t frames)
    {
        s.heard.store(frames);
        if (s.marks.hear(frames) && s.onHeard)
            s.onHeard();
    }
    // Waits, without a clock, until the stream's ring has something, its data has
    // ended or it was cancelled. The decoder tells a starved stream's output when
    // it has put more in (update), so the output says it is starved first.
    void waitForData(OutputStream &s)
    {
        for (;;) {
            const uint32_t seen = news.load();
            s.starved.store(true);
            if (s.readable(s.heard.load()) > 0 || (s.endOfData.load() && s.cutAt.load() < 0) || s.cancelled.load())
                return;
            s.wakeDecoder();
            news.wait(seen);
        }
    }
    // The run has been heard to its end: the one held behind it plays now.
    void ended(const std::shared_ptr<OutputStream> &s)
    {
        for (const auto &other : streams)
            if (other->after == s && held(*other)) {
                other->after.reset();
                other->state.store(OutputStream::State::Playing);
                hear(*other, 0);
            }
        s->marks.hear(INT64_MAX);
        s->state.store(OutputStream::State::Drained);
        s->wakeDecoder(); // it may wait for a cut that came too late
        if (s->onHeard)
            s->onHeard();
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
        auto &all = shared->streams;
        // Held behind a run that still plays; one heard to its end already is not waited for.
        if (!stream->after || std::find(all.begin(), all.end(), stream->after) == all.end()
            || stream->after->state.load() == OutputStream::State::Drained) {
            stream->after.reset();
            OutputStream::State waiting = OutputStream::State::Waiting;
            stream->state.compare_exchange_strong(waiting, OutputStream::State::Playing);
        }
        all.push_back(stream);
    }
    void update(const std::shared_ptr<OutputStream> &stream) override
    {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            stream->applyCut(stream->heard.load());
        }
        shared->notify();
    }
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
    std::vector<const OutputStream *> played;   // each once, one let go by the run before it included
    for (const auto &first : streams) {
        // A run that drains hands the rest of the time to the run held behind it.
        long left = ms;
        for (std::shared_ptr<OutputStream> s = first; s && left > 0;) {
            if (s->state.load() != OutputStream::State::Playing || (s->paused.load() && !evenIfPaused)
                || std::count(played.begin(), played.end(), s.get()))
                break;
            played.push_back(s.get());
            left = playOne(*s, left);
            if (left < 0)
                break;
            std::lock_guard<std::mutex> lock(shared_->mutex);
            auto &all = shared_->streams;
            auto next = std::find_if(all.begin(), all.end(), [&](const auto &o) { return o->after == s; });
            std::shared_ptr<OutputStream> after = s;
            s = next == all.end() ? nullptr : *next;
            all.erase(std::remove(all.begin(), all.end(), after), all.end());
            shared_->ended(after);
        }
    }
}

long FakeAudio::playOne(OutputStream &stream, long ms)
{
    OutputStream *s = &stream;
    const size_t frame = s->frameBytes();
    long *at = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        at = &shared_->playedMs[s];
    }
    long &clock = *at;
    // Whole frames, rounded up, so that the position in ms is the clock's.
    auto framesAt = [&](long at) { return (int64_t(at) * s->rate + 999) / 1000; };
    int64_t wanted = framesAt(clock + ms) - framesAt(clock);
    clock += ms;
    std::vector<char> sink(4096 * frame);
    // Frames go one piece at a time, so that a track's start inside the time is heard where it is.
    auto take = [&](size_t most) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        const size_t got = s->ring->read(sink.data(), std::min(most, s->readable(s->heard.load())));
        s->written.store(s->heard.load() + int64_t(got / frame));
        Shared::hear(*s, s->heard.load() + int64_t(got / frame));
        return got;
    };
    while (wanted > 0) {
        const bool end = s->endOfData.load() && s->cutAt.load() < 0;
        const size_t got = take(std::min(sink.size(), size_t(wanted) * frame));
        wanted -= int64_t(got / frame);
        s->wakeDecoder();
        if (got == 0) {
            if (end && s->ring->readable() == 0)
                return long(wanted * 1000 / s->rate);   // the time left after its end
            if (s->cancelled.load())
                break;
            shared_->waitForData(*s);   // the decoder is a few milliseconds behind
        }
    }
    // Whether what was taken was the last of it: wait until the decoder has
    // either put more in or said that nothing more comes. A track it began
    // just where the sound stands is heard from here on.
    shared_->waitForData(*s);
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        Shared::hear(*s, s->heard.load());
    }
    return s->endOfData.load() && s->cutAt.load() < 0 && s->ring->readable() == 0 ? 0 : -1;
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

int FakeAudio::held() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return int(std::count_if(shared_->streams.begin(), shared_->streams.end(),
                             [](const auto &s) { return Shared::held(*s) && !s->cancelled.load(); }));
}

int FakeAudio::tracks() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    int count = 0;
    for (const auto &s : shared_->streams)
        if (!s->cancelled.load())
            count += s->marks.count();
    return count;
}

bool FakeAudio::settle(const TMediaPlayer &player) { return player.waitUntilSettled(); }
