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
    // Runs joined behind another (follow): heard once the other has drained.
    std::map<const OutputStream *, std::shared_ptr<OutputStream>> followers;
    bool isFollower(const OutputStream *s) const
    {
        for (const auto &[after, next] : followers)
            if (next.get() == s)
                return true;
        return false;
    }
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
    void follow(const std::shared_ptr<OutputStream> &after, const std::shared_ptr<OutputStream> &next) override
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        auto &all = shared->streams;
        if (std::find(all.begin(), all.end(), after) == all.end() || shared->followers.count(after.get())
            || after->state.load() != OutputStream::State::Playing || next->cancelled.load()
            || after->rate != next->rate || after->channels != next->channels)
            return;
        OutputStream::State waiting = OutputStream::State::Waiting;
        next->state.compare_exchange_strong(waiting, OutputStream::State::Playing);
        next->joined.store(true);
        shared->followers[after.get()] = next;
        all.push_back(next);
    }
    void update(const std::shared_ptr<OutputStream> &) override { shared->notify(); }
    void drop(const std::shared_ptr<OutputStream> &stream) override
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        auto &all = shared->streams;
        // A run dropped takes the one joined behind it along.
        if (auto next = shared->followers.find(stream.get()); next != shared->followers.end()) {
            all.erase(std::remove(all.begin(), all.end(), next->second), all.end());
            shared->followers.erase(next);
        }
        std::erase_if(shared->followers, [&](const auto &pair) { return pair.second == stream; });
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
    std::vector<const OutputStream *> played;   // each once, a follower taken over included
    for (const auto &first : streams) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->isFollower(first.get()) || std::count(played.begin(), played.end(), first.get()))
                continue;
        }
        // A run that drains hands the rest of the time to the run joined behind it.
        long left = ms;
        for (std::shared_ptr<OutputStream> s = first; s;) {
            const bool plays = s->state.load() == OutputStream::State::Playing && (!s->paused.load() || evenIfPaused);
            if (plays && left > 0) {
                played.push_back(s.get());
                left = playOne(*s, left);
            }
            if (s->state.load() != OutputStream::State::Drained)
                break;
            std::lock_guard<std::mutex> lock(shared_->mutex);
            auto next = shared_->followers.find(s.get());
            if (next == shared_->followers.end())
                break;
            std::shared_ptr<OutputStream> after = s;
            s = next->second;
            shared_->followers.erase(next);
            shared_->streams.erase(std::remove(shared_->streams.begin(), shared_->streams.end(), after),
                                   shared_->streams.end());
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
    while (wanted > 0) {
        const bool end = s->endOfData.load();
        const size_t got = s->ring->read(sink.data(), std::min(sink.size(), size_t(wanted) * frame));
        s->heard.fetch_add(int64_t(got / frame));
        wanted -= int64_t(got / frame);
        s->wakeDecoder();
        if (got == 0) {
            if (end) {
                s->state.store(OutputStream::State::Drained);
                return long(wanted * 1000 / s->rate);   // the time left after its end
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
    return 0;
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

int FakeAudio::joined() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return int(shared_->followers.size());
}

bool FakeAudio::settle(const TMediaPlayer &player)
{
    player.waitUntilSettled();
    return true;
}
