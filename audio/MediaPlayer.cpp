#include "MediaPlayer.h"

#include "FileHelpers.h"
#include "PlatformError.h"
#include "PlaybackFeed.h"
#include "PulseOutput.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

using namespace Playback;

namespace {

const char *const kNotOpen = "No MCI device open";

// Files closed while their threads still ran: while this many of them are
// still at work, a new file's thread waits to start until one of them ends,
// so that track changes onto a disk that does not answer (a drive spinning up
// takes seconds, a hung network share for ever) leave no more threads behind.
// Once the oldest has been at it for this long after its file was closed,
// they count as held up by the disk, and the new file fails with a word
// saying so rather than wait for ever. Not sooner: a burst of track changes
// on a busy machine leaves many threads waiting for the processor a moment.
std::chrono::milliseconds stuckAfter{2000};
// A file that gives no sound this long after it was asked for (opened, or
// played) is on a disk that does not answer: it fails with the disk's word,
// and the thread left waiting on it counts among those held up.
std::chrono::milliseconds noAnswerAfter{5000};
constexpr int kMostHeldUp = 4;
std::string diskHeldUp(const std::string &path)
{
    return "Cannot open \"" + FileHelpers::pathForMessage(path) + "\": o disco não responde";
}

AudioOutputFactory &outputFactory()
{
    static AudioOutputFactory factory;
    return factory;
}

} // namespace

struct TMediaPlayer::Impl {
    std::shared_ptr<AudioOutput> output;
    std::shared_ptr<Feed> feed;   // of the open file; none when none is open
    int floor = 0;                // begun[floor] is heard at least: where the last Play began
    std::chrono::steady_clock::time_point askedAt;   // Open, or the first Play: since when the file owes sound
    int64_t start = 0;            // samples into the heard file where the next run begins
    int64_t pausedAt = 0;         // frames heard of the run when Pause was pressed
    std::shared_ptr<Track> failureTakenOf;        // the file whose own failure was returned
    std::shared_ptr<OutputStream> failureTaken;   // the run whose failure was returned
    std::shared_ptr<FailureNotice> notice = std::make_shared<FailureNotice>();

    // Failures of files and runs let go of before they were taken, oldest
    // first: a text, or a file closed while its format was still being found.
    struct Earlier {
        std::string text;
        std::shared_ptr<Track> probing;
    };
    std::vector<Earlier> earlier;

    // Files closed while their threads still ran, oldest first.
    std::vector<std::weak_ptr<Track>> letGo;
    int stillAtWork()
    {
        std::erase_if(letGo, [](const std::weak_ptr<Track> &weak) {
            const std::shared_ptr<Track> track = weak.lock();
            return !track || track->threads.load() == 0;
        });
        return int(letGo.size());
    }
    bool heldUpByTheDisk()
    {
        if (stillAtWork() < kMostHeldUp)
            return false;
        const std::shared_ptr<Track> oldest = letGo.front().lock();
        return oldest && std::chrono::steady_clock::now() - oldest->letGoAt >= stuckAfter;
    }

    // The open file's thread waits to start (see kMostHeldUp).
    bool waiting = false;
    void setWaiting(bool wait)
    {
        waiting = wait;
        notice->fileWaits.store(wait);
    }
    void startThread() { startDecoder(feed); }
    // Looked at by every member: a file that waits starts once fewer closed
    // files' threads are at work, or fails once they count as held up; the
    // file opened fails once it has owed its first sound too long.
    void startWaiting()
    {
        if (!waiting) {
            checkAnswered();
            return;
        }
        if (stillAtWork() < kMostHeldUp) {
            setWaiting(false);
            startThread();
        } else if (heldUpByTheDisk()) {
            setWaiting(false);
            fail(*feed->first, diskHeldUp(feed->first->path));
        }
    }

    void checkAnswered()
    {
        if (!feed || feed->first->unanswered || std::chrono::steady_clock::now() - askedAt < noAnswerAfter)
            return;
        const Track &first = *feed->first;
        bool owes = first.format.load() == Track::Probing;
        if (!owes && first.format.load() == Track::Ready) {
            std::lock_guard<std::mutex> lock(feed->mutex);
            const Begun &b = feed->begun.front();
            owes = feed->begun.size() == 1 && b.track == feed->first && b.run && !b.run->handed.load()
                   && !b.run->paused.load() && b.run->state.load() == OutputStream::State::Waiting;
        }
        if (!owes)
            return;
        feed->first->unanswered = true;
        notice->fire();
    }

    // The file heard: the last begun whose first frame has been heard. The
    // caller holds the feed's lock.
    int heardIndex() const
    {
        const std::vector<Begun> &begun = feed->begun;
        for (int k = int(begun.size()) - 1; k > floor; --k) {
            const Begun &b = begun[size_t(k)];
            if (b.run && b.run->marks.heardTrack() >= b.mark)
                return k;
        }
        return std::min(floor, int(begun.size()) - 1);
    }
    // A copy of the file heard and of what follows it on the same run.
    struct Heard {
        Begun now;
        int64_t nextBegins = -1;   // in the run: where the file after it begins
        bool followed = false;     // a file follows it
    };
    Heard heard() const
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        const int k = heardIndex();
        Heard h{feed->begun[size_t(k)]};
        if (size_t(k + 1) < feed->begun.size()) {
            h.followed = true;
            const Begun &after = feed->begun[size_t(k + 1)];
            if (after.run && after.run == h.now.run)
                h.nextBegins = after.run->marks.begin(after.mark);
        }
        return h;
    }

    // A file found unplayable counts as open until takeFailure has reported it,
    // so that the state changes only with the event that says why.
    bool open() const
    {
        if (!feed)
            return false;
        const std::shared_ptr<Track> &first = feed->first;
        return !((first->format.load() == Track::Failed || first->unanswered) && failureTakenOf == first);
    }
    void requireOpen() const
    {
        if (!open())
            throw PlatformError(kNotOpen);
    }
    static long toMs(const Track &t, int64_t samples) { return long(samples * 1000 / t.rate); }
    // Lengths round up, so that a track of a few samples lasts a millisecond,
    // which the position, rounding down, reaches only at the end.
    static long lengthMs(const Track &t, int64_t samples) { return long((samples * 1000 + t.rate - 1) / t.rate); }

    static bool playedOut(const Heard &h)
    {
        return h.now.run && h.now.run->state.load() == OutputStream::State::Drained && h.nextBegins < 0;
    }

    // Samples heard of the file, and whether it has been played out with
    // nothing after it (and is not paused).
    int64_t heardSamples(const Heard &h, bool &atEnd) const
    {
        const Track &track = *h.now.track;
        const int64_t played = track.played.load();
        const OutputStream *run = h.now.run.get();
        if (!run) {
            atEnd = played >= 0 && start >= played;
            return start;
        }
        if (playedOut(h)) {
            atEnd = !run->paused.load() && !h.followed;
            return played;
        }
        atEnd = false;
        // Paused, the position holds where Pause was pressed, though the server
        // may play on for the moment the command takes to reach it.
        int64_t frames = run->paused.load() ? pausedAt : run->heardNow();
        if (h.nextBegins >= 0)
            frames = std::min(frames, h.nextBegins);
        return h.now.from + std::max<int64_t>(0, frames - run->marks.begin(h.now.mark));
    }

    // The length in samples, always beyond `samples` until the end is known.
    static int64_t length(const Track &track, int64_t samples)
    {
        const int64_t played = track.played.load();
        if (played >= 0)
            return played;
        const int64_t scanned = track.scanned.load();
        const int64_t guess = scanned >= 0 ? scanned : track.estimate.load();
        return std::max(guess, samples + track.rate / 1000 + 1);
    }

    // Tells a file's threads to end, and remembers them while they run on.
    void letGoOf(const std::shared_ptr<Track> &track)
    {
        if (track->quit.exchange(true))
            return;
        if (track->threads.load() > 0) {
            track->letGoAt = std::chrono::steady_clock::now();
            letGo.push_back(track);
        }
    }

    // Lets every run go, keeping where the file heard got to: it stays the
    // open file, and what followed it goes.
    void halt()
    {
        const Heard h = heard();
        bool atEnd = false;
        start = heardSamples(h, atEnd);
        std::vector<std::shared_ptr<OutputStream>> runs;
        {
            std::lock_guard<std::mutex> lock(feed->mutex);
            const int k = heardIndex();
            for (Begun &b : feed->begun) {
                if (b.run && std::find(runs.begin(), runs.end(), b.run) == runs.end())
                    runs.push_back(b.run);
                b.run.reset();
            }
            // What had been readied after it follows it again, from the list.
            for (size_t later = feed->begun.size(); later-- > size_t(k) + 1;) {
                const Begun &b = feed->begun[later];
                letGoOf(b.track);
                feed->upcoming.push_front({b.entry, b.track->path});
            }
            feed->begun.resize(size_t(k) + 1);
            floor = k;
            feed->cut.reset();
        }
        for (const auto &run : runs) {
            if (run->state.load() == OutputStream::State::Failed && failureTaken != run)
                earlier.push_back({run->failureText, nullptr});
            run->cancelled.store(true);
            run->wakeDecoder();
            output->drop(run);
        }
    }

    // A run of the file heard from `start` on.
    void startRun(bool paused)
    {
        std::lock_guard<std::mutex> lock(feed->mutex);
        Begun &now = feed->begun.back();
        auto run = std::make_shared<OutputStream>(start);
        run->paused.store(paused);
        pausedAt = 0;
        if (feed->begun.size() == 1 && now.track == feed->first && now.track->format.load() != Track::Probing)
            askedAt = std::chrono::steady_clock::now();
        now.run = run;
        now.mark = 0;
        now.from = start;
        feed->wanted = run;
        feed->wantedTrack = now.track;
        feed->changed.notify_all();
    }

    // The failure of the file heard, if it has one to report: it did not
    // open or play, or reading it failed and what was read has been heard.
    std::optional<Failure> fileFailure() const
    {
        const Heard h = heard();
        const Track &track = *h.now.track;
        if (failureTakenOf == h.now.track)
            return std::nullopt;
        if (track.unanswered)
            return Failure{diskHeldUp(track.path), true, false};
        if (track.format.load() == Track::Failed)
            return Failure{track.failureText, true, track.missing};
        if (track.damaged.load() && (!h.now.run || playedOut(h)))
            return Failure{track.damage, true, false};
        return std::nullopt;
    }
    std::shared_ptr<OutputStream> failedRun() const
    {
        const Heard h = heard();
        const std::shared_ptr<OutputStream> &run = h.now.run;
        if (run && run->state.load() == OutputStream::State::Failed && failureTaken != run)
            return run;
        return nullptr;
    }
};

void TMediaPlayer::setOutputFactory(AudioOutputFactory factory) { outputFactory() = std::move(factory); }

void TMediaPlayer::setHeldUpAfter(std::chrono::milliseconds after) { stuckAfter = after; }

void TMediaPlayer::setNoAnswerAfter(std::chrono::milliseconds after) { noAnswerAfter = after; }

TMediaPlayer::TMediaPlayer() : d(std::make_unique<Impl>())
{
    d->output = outputFactory() ? outputFactory()() : std::make_shared<PulseOutput>();
}

TMediaPlayer::~TMediaPlayer()
{
    d->notice->set(nullptr);
    d->notice->setHeard(nullptr);
    Close();
}

void TMediaPlayer::setFailureNotice(std::function<void()> notice) { d->notice->set(std::move(notice)); }

void TMediaPlayer::setTrackChangeNotice(std::function<void()> notice) { d->notice->setHeard(std::move(notice)); }

std::vector<std::string> TMediaPlayer::takeEarlierFailures()
{
    std::vector<std::string> texts;
    std::vector<Impl::Earlier> left;
    for (Impl::Earlier &e : d->earlier) {
        if (!e.probing) {
            texts.push_back(std::move(e.text));
            continue;
        }
        const Track::Format format = e.probing->format.load();
        if (format == Track::Failed)
            texts.push_back(e.probing->failureText);
        else if (format == Track::Probing)
            left.push_back(std::move(e)); // not known yet
    }
    d->earlier = std::move(left);
    return texts;
}

void TMediaPlayer::Open()
{
    Close();
    auto track = std::make_shared<Track>(FileName, d->notice, d->notice);
    d->feed = std::make_shared<Feed>(track, d->output, d->notice);
    d->feed->begun.push_back({track, nullptr, 0, -1, 0});
    d->askedAt = std::chrono::steady_clock::now();
    if (d->heldUpByTheDisk()) {
        // A disk that does not answer would take one more thread for good:
        // this file fails at once instead.
        fail(*track, diskHeldUp(FileName));
        return;
    }
    d->setWaiting(d->stillAtWork() >= kMostHeldUp);
    if (!d->waiting)
        d->startThread();
}

void TMediaPlayer::Close()
{
    if (!d->feed)
        return;
    d->halt();
    Feed &feed = *d->feed;
    const std::shared_ptr<Track> heard = feed.begun.back().track;
    if (d->waiting) {
        d->setWaiting(false); // never started: nothing to end, nothing to report
    } else {
        // A file whose failure was not taken yet, or that may still turn out
        // not to play, is reported later all the same.
        const std::shared_ptr<Track> &first = feed.first;
        if (first->format.load() == Track::Probing)
            d->earlier.push_back({{}, first});
        else if (std::optional<Failure> failure = d->fileFailure())
            d->earlier.push_back({failure->text, nullptr});
        for (const Begun &b : feed.begun) {
            if (b.track->format.load() != Track::Probing)
                b.track->cancelReads.store(true);
            d->letGoOf(b.track);
        }
        d->letGoOf(first);
    }
    feed.quit.store(true);
    feed.poke();
    d->feed.reset();
    d->floor = 0;
    d->start = 0;
    d->failureTakenOf.reset();
    d->failureTaken.reset();
}

void TMediaPlayer::Play()
{
    d->requireOpen();
    const Impl::Heard h = d->heard();
    if (const std::shared_ptr<OutputStream> &run = h.now.run) {
        const OutputStream::State state = run->state.load();
        if (state != OutputStream::State::Failed && (!Impl::playedOut(h) || h.followed || run->paused.load())) {
            if (run->paused.exchange(false))
                d->output->update(run);
            return;   // playing on, or resumed
        }
        d->halt();    // played out, or failed: a new run
    }
    {
        std::lock_guard<std::mutex> lock(d->feed->mutex);
        const int64_t played = d->feed->begun.back().track->played.load();
        if (played >= 0 && d->start >= played)
            d->start = 0;
    }
    d->startRun(false);
}

void TMediaPlayer::Seek(long ms)
{
    d->requireOpen();
    const Impl::Heard h = d->heard();
    const Track &track = *h.now.track;
    if (track.format.load() != Track::Ready)
        return;
    const std::shared_ptr<OutputStream> &run = h.now.run;
    const bool running = run && run->state.load() != OutputStream::State::Failed
                         && (!Impl::playedOut(h) || h.followed || run->paused.load());
    const bool paused = running && run->paused.load();
    d->halt();
    // Rounded up, so that the position, rounding down, reads `ms` again.
    d->start = std::max<int64_t>(0, (int64_t(ms) * track.rate + 999) / 1000);
    // Past the end: the run begins there, has nothing of this file, and goes
    // on to what follows it, as at the end.
    if (const int64_t played = track.played.load(); played >= 0)
        d->start = std::min(d->start, played);
    if (running)
        d->startRun(paused);
}

void TMediaPlayer::Pause()
{
    d->requireOpen();
    const Impl::Heard h = d->heard();
    const std::shared_ptr<OutputStream> &run = h.now.run;
    if (!run)
        return;
    if (run->state.load() == OutputStream::State::Failed || (Impl::playedOut(h) && !h.followed && !run->paused.load()))
        return;   // stopped by itself
    const bool pause = !run->paused.load();
    if (pause)
        d->pausedAt = run->heardNow();
    run->paused.store(pause);
    d->output->update(run);
}

void TMediaPlayer::Resume()
{
    d->requireOpen();
    Play();
}

void TMediaPlayer::Stop()
{
    d->requireOpen();
    d->halt();
    std::lock_guard<std::mutex> lock(d->feed->mutex);
    d->feed->upcoming.clear();
}

void TMediaPlayer::SetNext(std::vector<Next> next)
{
    if (!d->feed)
        return;
    Feed &feed = *d->feed;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(feed.mutex);
        std::vector<Begun> &begun = feed.begun;
        const int heard = d->heardIndex();
        // What was readied already and is still wanted goes on; from the first
        // file that differs on, everything goes, but never a file heard.
        size_t kept = 0;
        while (kept + 1 < begun.size() && kept < next.size()) {
            const Begun &b = begun[kept + 1];
            if (int(kept + 1) > heard && (b.entry != next[kept].entry || b.track->path != next[kept].path))
                break;
            ++kept;
        }
        if (kept + 1 < begun.size()) {
            const Begun &first = begun[kept + 1];
            if (first.run) {
                const int64_t frame = first.run->marks.begin(first.mark);
                feed.cut = Feed::Cut{first.run, frame};
                // The output takes nothing beyond it from now on, while the
                // decoder comes round to cutting.
                if (frame > 0)
                    first.run->cutAt.store(frame);
            }
            for (size_t cut = kept + 1; cut < begun.size(); ++cut)
                d->letGoOf(begun[cut].track);
            begun.resize(kept + 1);
            changed = true;
        }
        const auto from = next.begin() + long(std::min(kept, next.size()));
        // The decoder looks only at the front: a list that goes on one entry
        // further as the sound crosses into the next (the usual case) lets
        // it sleep on.
        const bool sameFront = !feed.upcoming.empty() && from != next.end()
                               && feed.upcoming.front().entry == from->entry && feed.upcoming.front().path == from->path;
        changed = changed || !sameFront;
        feed.upcoming.assign(std::make_move_iterator(from), std::make_move_iterator(next.end()));
        if (changed)
            ++feed.lists;
    }
    if (changed)
        feed.poke();
}

std::optional<int> TMediaPlayer::takeTrackChange()
{
    if (!d->feed)
        return std::nullopt;
    Feed &feed = *d->feed;
    std::lock_guard<std::mutex> lock(feed.mutex);
    if (d->heardIndex() == 0)
        return std::nullopt;
    const std::shared_ptr<Track> left = feed.begun.front().track;
    feed.begun.erase(feed.begun.begin());
    d->floor = std::max(0, d->floor - 1);
    if (left != feed.first)
        d->letGoOf(left);
    return feed.begun.front().entry;
}

long TMediaPlayer::Position() const
{
    d->startWaiting();
    if (!d->feed)
        return 0;
    const Impl::Heard h = d->heard();
    const Track &track = *h.now.track;
    if (track.format.load() != Track::Ready)
        return 0;
    bool atEnd = false;
    const int64_t samples = d->heardSamples(h, atEnd);
    const long length = Impl::lengthMs(track, Impl::length(track, samples));
    if (atEnd)
        return length;
    return std::max(0L, std::min(Impl::toMs(track, samples), length - 1));
}

long TMediaPlayer::Length() const
{
    d->startWaiting();
    d->requireOpen();
    const Impl::Heard h = d->heard();
    const Track &track = *h.now.track;
    if (track.format.load() != Track::Ready)
        return 1;
    bool atEnd = false;
    return Impl::lengthMs(track, Impl::length(track, d->heardSamples(h, atEnd)));
}

TMediaPlayer::Mode TMediaPlayer::mode() const
{
    d->startWaiting();
    if (!d->open())
        return Mode::NotOpen;
    const Impl::Heard h = d->heard();
    const std::shared_ptr<OutputStream> &run = h.now.run;
    if (!run)
        return Mode::Stopped;
    if (run->state.load() == OutputStream::State::Failed)
        return Mode::Stopped;
    if (run->paused.load())
        return Mode::Paused;
    return Impl::playedOut(h) && !h.followed ? Mode::Stopped : Mode::Playing;
}

bool TMediaPlayer::fileFailurePending() const
{
    d->startWaiting();
    return d->feed && d->fileFailure().has_value();
}

bool TMediaPlayer::failurePending() const
{
    return fileFailurePending() || (d->feed && d->failedRun());
}

std::optional<TMediaPlayer::Failure> TMediaPlayer::takeFailure()
{
    d->startWaiting();
    if (!d->feed)
        return std::nullopt;
    if (std::optional<Failure> failure = d->fileFailure()) {
        d->failureTakenOf = d->heard().now.track;
        return failure;
    }
    if (std::shared_ptr<OutputStream> run = d->failedRun()) {
        d->failureTaken = run;
        return Failure{run->failureText, !run->failureIsOutput, false};
    }
    return std::nullopt;
}

bool TMediaPlayer::waitUntilSettled(std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A file that waits for closed files' threads: until they let it start.
    for (;;) {
        uint64_t ended;
        {
            std::lock_guard<std::mutex> lock(d->notice->mutex);
            ended = d->notice->threadsEnded;
        }
        d->startWaiting();
        if (!d->waiting)
            break;
        std::unique_lock<std::mutex> lock(d->notice->mutex);
        if (!d->notice->threadEndedSignal.wait_until(lock, deadline,
                                                     [&] { return d->notice->threadsEnded != ended; }))
            return false;
    }
    if (!d->feed)
        return true;
    Feed &feed = *d->feed;
    std::unique_lock<std::mutex> lock(feed.mutex);
    return feed.changed.wait_until(lock, deadline, [&] {
        const Track &track = *feed.begun.back().track;
        const Track::Format format = track.format.load();
        if (format != Track::Ready)
            return format == Track::Failed;
        const std::shared_ptr<OutputStream> &run = feed.begun.back().run;
        return !run || run->handed.load() || run->state.load() == OutputStream::State::Failed;
    });
}
