#include "MediaPlayer.h"

#include "FileHelpers.h"
#include "HeapTrim.h"
#include "Mp3Decoder.h"
#include "PlatformError.h"
#include "PulseOutput.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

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

// Tells the player's owner that a failure was found, from whichever thread
// found it; cleared (under the lock) when the player goes.
// It also tells the owner when a closed file's last thread ends while a file
// waits for that (see kMostHeldUp): the owner then looks at the player, which
// starts the waiting file.
struct FailureNotice {
    std::mutex mutex;
    std::function<void()> call;
    void fire()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (call)
            call();
    }
    void set(std::function<void()> f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        call = std::move(f);
    }

    std::atomic<bool> fileWaits{false};
    std::condition_variable threadEndedSignal;
    uint64_t threadsEnded = 0;   // under the mutex
    void closedFilesThreadEnded()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++threadsEnded;
        }
        threadEndedSignal.notify_all();
        if (fileWaits.load())
            fire();
    }
};

// One open file, shared by the player and the file's two threads. The threads
// hold it for as long as they run, so Close never waits for them: it tells them
// to quit and lets go.
struct Track {
    enum Format { Probing, Ready, Failed };

    Track(std::string path, std::shared_ptr<AudioOutput> output, std::shared_ptr<FailureNotice> notice,
          std::shared_ptr<FailureNotice> player)
        : path(std::move(path)), title(FileHelpers::fileNamePart(this->path)), output(std::move(output)),
          notice(std::move(notice)), player(std::move(player))
    {
    }
    // Each of the file's threads calls this as it ends. A closed file's
    // descriptor goes with its last thread, not with the last holder: the
    // player may keep the file a while to say later whether it played.
    void threadEnds()
    {
        if (threads.fetch_sub(1) != 1 || !quit.load())
            return;
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
        player->closedFilesThreadEnded();
    }
    ~Track()
    {
        if (fd >= 0)
            ::close(fd);
    }

    int fd = -1;   // opened by the decoder thread before the format is known
    const std::string path;
    const std::string title;
    const std::shared_ptr<AudioOutput> output;
    std::shared_ptr<FailureNotice> notice;   // told of the file's failures
    const std::shared_ptr<FailureNotice> player;   // the player's, told when its last thread ends
    std::atomic<bool> quit{false};
    // Cancels the decoder's reads. Not set by a Close while the format is still
    // being found: a file that fails then still says so (see takeEarlierFailures).
    std::atomic<bool> cancelReads{false};

    std::atomic<Format> format{Probing};
    long rate = 0;             // set before format becomes Ready
    int channels = 0;
    std::string failureText;   // set before format becomes Failed
    bool missing = false;      // set with it: no such regular file (the open failed)

    // The file's threads still running (the decoder, the length scan): once
    // the player has let go of the file, they are held up by the disk if they
    // go on for long.
    std::atomic<int> threads{0};
    std::chrono::steady_clock::time_point letGoAt;   // the player's own

    std::atomic<int64_t> estimate{1};   // samples, from the headers
    std::atomic<int64_t> scanned{-1};   // samples, from the full scan
    std::atomic<int64_t> played{-1};    // samples the decoder delivered up to the end

    std::mutex mutex;                   // held only to pass `wanted` on
    std::condition_variable changed;
    std::shared_ptr<OutputStream> wanted;

    // The decoder thread tells waiters (TMediaPlayer::waitUntilSettled) that the
    // format or a hand-over has moved on; the lock makes sure none misses it.
    void announce()
    {
        { std::lock_guard<std::mutex> lock(mutex); }
        changed.notify_all();
    }
};

void scanLength(std::shared_ptr<Track> track)
{
    // A long file keeps this thread busy for seconds: it must not take the CPU
    // from the window or from the decoder that feeds the sound.
    ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 19);
    try {
        Mp3Decoder scanner(track->fd, track->path, true, &track->quit);
        track->scanned.store(scanner.totalSamples());
    } catch (const std::exception &) {
        // Cancelled, or the file went bad meanwhile: the decoder finds its end anyway.
    }
    // The scanner's buffers (some 60 kB) go back to the system instead of
    // staying resident in the heap for as long as the player runs.
    HeapTrim::giveBack();
    track->threadEnds();
}

// The file does not play: said once, to whoever its notice tells.
void fail(Track &track, std::string text, bool missing = false)
{
    track.failureText = std::move(text);
    track.missing = missing;
    track.format.store(Track::Failed);
    track.announce();
    track.notice->fire();
}

void decodeOpened(const std::shared_ptr<Track> &track);

// The decoder thread: opens the file here, never on the player's thread, so
// that a slow or hung disk holds up only this thread.
void decode(std::shared_ptr<Track> track)
{
    std::string why;
    track->fd = FileHelpers::openRegularFile(track->path, why);
    if (track->fd < 0)
        fail(*track, "Cannot open \"" + FileHelpers::pathForMessage(track->path) + "\": " + why,
             !FileHelpers::fileExists(track->path));
    else
        decodeOpened(track);
    track->threadEnds();
}

// Once the file is open: finds the format, then fills the ring of each run of
// playback the player asks for, handing it to the output once there is enough
// in it to start.
void decodeOpened(const std::shared_ptr<Track> &track)
{
    std::unique_ptr<Mp3Decoder> decoder;
    try {
        decoder = std::make_unique<Mp3Decoder>(track->fd, track->path, false, &track->cancelReads);
    } catch (const std::exception &error) {
        fail(*track, error.what());
        return;
    }
    track->rate = decoder->rate();
    track->channels = decoder->channels();
    track->estimate.store(decoder->totalSamples());
    track->format.store(Track::Ready);
    track->announce();
    if (track->quit.load())
        return; // closed while its format was being found
    track->threads.fetch_add(1);
    std::thread(scanLength, track).detach();

    const size_t frame = decoder->frameBytes();
    // Decoded a piece at a time, so that the output gets the stream as soon as
    // the first fifth of a second is in the ring.
    const size_t piece = 16384 - 16384 % frame;
    std::shared_ptr<OutputStream> current;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(track->mutex);
            track->changed.wait(lock, [&] { return track->quit.load() || (track->wanted && track->wanted != current); });
            if (track->quit.load())
                return;
            current = track->wanted;
        }
        OutputStream &s = *current;
        s.rate = track->rate;
        s.channels = track->channels;
        s.title = track->title;
        s.ring = std::make_unique<PcmRing>(size_t(track->rate) * frame * 3 / 10);   // at least 0.3 s
        const size_t prefill = std::min(s.ring->capacity(), size_t(track->rate) * frame / 5);
        bool given = false;
        auto hand = [&] {
            if (given)
                return;
            given = true;
            if (s.after) {
                track->output->follow(s.after, current);   // a track readied to follow without a gap
                s.after.reset();   // so that runs joined one after another do not hold each other
            } else
                track->output->start(current);
            s.handed.store(true);   // only once the output has it
            track->announce();
        };
        decoder->seek(s.from);
        int64_t decoded = 0;
        while (!s.cancelled.load() && !track->quit.load()) {
            const uint32_t wake = s.wake.load();
            size_t room = s.ring->writable();
            room -= room % frame;
            if (room == 0) {
                hand();
                if (s.starved.exchange(false))
                    track->output->update(current);
                if (s.ring->writable() < frame && !s.cancelled.load() && !track->quit.load())
                    s.wake.wait(wake);
                continue;
            }
            bool end = false;
            const auto [area, areaBytes] = s.ring->writeArea();
            const size_t got = decoder->read(area, std::min({room, areaBytes, piece}), end);
            s.ring->commit(got);
            decoded += int64_t(got / frame);
            if (end && !decoder->failure().empty()) {
                // The disk failed under the track (a drive pulled, a share
                // lost): the file fails with the system's word for it.
                fail(*track, decoder->failure());
                return;
            }
            if (end) {
                track->played.store(s.from + decoded);
                s.endOfData.store(true);
                hand();
                track->output->update(current);
                break;
            }
            if (s.ring->readable() >= prefill)
                hand();
            if (s.starved.exchange(false))
                track->output->update(current);
        }
    }
}

} // namespace

struct TMediaPlayer::Impl {
    std::shared_ptr<AudioOutput> output;
    std::shared_ptr<Track> track;
    std::shared_ptr<OutputStream> stream;   // the current run of playback, if any
    int64_t start = 0;                      // samples: where the next run begins
    int64_t pausedAt = 0;                   // frames heard of the run when Pause was pressed
    bool fileFailureTaken = false;
    std::shared_ptr<OutputStream> failureTaken;   // the stream whose failure was returned
    std::shared_ptr<FailureNotice> notice = std::make_shared<FailureNotice>();

    // The track readied to follow the current run without a gap (PrepareNext),
    // and its run. Its failures are its own until Open takes it over: the
    // advance then finds them out as for any other file.
    std::shared_ptr<Track> next;
    std::shared_ptr<OutputStream> nextStream;
    // The open track was taken over as it played: the Play that follows the
    // Open plays on, even when the track has already been heard to its end.
    bool takenOver = false;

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
    void startThread(std::shared_ptr<Track> track)
    {
        track->threads.fetch_add(1);
        std::thread(decode, std::move(track)).detach();
    }
    // Looked at by every member: a file that waits starts once fewer closed
    // files' threads are at work, or fails once they count as held up.
    void startWaiting()
    {
        if (!waiting)
            return;
        if (stillAtWork() < kMostHeldUp) {
            setWaiting(false);
            startThread(track);
        } else if (heldUpByTheDisk()) {
            setWaiting(false);
            fail(*track, diskHeldUp(track->path));
        }
    }

    // A file found unplayable counts as open until takeFailure has reported it,
    // so that the state changes only with the event that says why.
    bool open() const { return track && !(track->format.load() == Track::Failed && fileFailureTaken); }
    bool known() const { return track && track->format.load() == Track::Ready; }
    void requireOpen() const
    {
        if (!open())
            throw PlatformError(kNotOpen);
    }
    long toMs(int64_t samples) const { return long(samples * 1000 / track->rate); }
    // Lengths round up, so that a track of a few samples lasts a millisecond,
    // which the position, rounding down, reaches only at the end.
    long lengthMs(int64_t samples) const { return long((samples * 1000 + track->rate - 1) / track->rate); }

    // Samples heard so far, and whether the track has been played out (and is not paused).
    int64_t heard(bool &atEnd) const
    {
        const int64_t played = track->played.load();
        if (!stream) {
            atEnd = played >= 0 && start >= played;
            return start;
        }
        const OutputStream::State state = stream->state.load();
        atEnd = state == OutputStream::State::Drained && !stream->paused.load();
        if (state == OutputStream::State::Drained)
            return played;
        // Paused, the position holds where Pause was pressed, though the server
        // may play on for the moment the command takes to reach it.
        if (stream->paused.load())
            return stream->from + std::min(pausedAt, stream->heard.load());
        return stream->from + stream->heard.load();
    }

    // The length in samples, always beyond `samples` until the end is known.
    int64_t length(int64_t samples) const
    {
        const int64_t played = track->played.load();
        if (played >= 0)
            return played;
        const int64_t scanned = track->scanned.load();
        const int64_t guess = scanned >= 0 ? scanned : track->estimate.load();
        return std::max(guess, samples + track->rate / 1000 + 1);
    }

    void dropPrepared()
    {
        if (!next)
            return;
        nextStream->cancelled.store(true);
        nextStream->wakeDecoder();
        output->drop(nextStream);
        next->cancelReads.store(true);
        letGoOf(next);
        next.reset();
        nextStream.reset();
    }

    // Tells a file's threads to end, and remembers them while they run on.
    void letGoOf(const std::shared_ptr<Track> &track)
    {
        track->quit.store(true);
        if (track->threads.load() > 0) {
            track->letGoAt = std::chrono::steady_clock::now();
            letGo.push_back(track);
        }
        {
            std::lock_guard<std::mutex> lock(track->mutex);
            track->changed.notify_all();
        }
    }

    // Whether the current run has played to its end (and is not paused): the
    // track readied behind it is then what is heard.
    bool playedOut() const
    {
        return stream && stream->state.load() == OutputStream::State::Drained && !stream->paused.load();
    }

    // Lets the current run go, keeping where it got to.
    void halt(bool keepPrepared = false)
    {
        bool atEnd = false;
        start = heard(atEnd);
        if (stream->state.load() == OutputStream::State::Drained)
            start = track->played.load();
        if (stream->state.load() == OutputStream::State::Failed && failureTaken != stream)
            earlier.push_back({stream->failureText, nullptr});
        stream->cancelled.store(true);
        stream->wakeDecoder();
        output->drop(stream);
        stream.reset();
        // Whatever was readied to follow it goes with it (after it, so that
        // the run ends where it was heard).
        if (!keepPrepared)
            dropPrepared();
    }
};

void TMediaPlayer::setOutputFactory(AudioOutputFactory factory) { outputFactory() = std::move(factory); }

void TMediaPlayer::setHeldUpAfter(std::chrono::milliseconds after) { stuckAfter = after; }

TMediaPlayer::TMediaPlayer() : d(std::make_unique<Impl>())
{
    d->output = outputFactory() ? outputFactory()() : std::make_shared<PulseOutput>();
}

TMediaPlayer::~TMediaPlayer()
{
    d->notice->set(nullptr);
    d->dropPrepared();
    Close();
}

void TMediaPlayer::setFailureNotice(std::function<void()> notice) { d->notice->set(std::move(notice)); }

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
    if (d->next && d->next->path == FileName && d->nextStream->joined.load()
        && d->nextStream->state.load() != OutputStream::State::Failed) {
        // The track readied behind the one that played out is heard already:
        // it becomes the open file, its position counting from its first sample.
        std::shared_ptr<Track> next = std::move(d->next);
        std::shared_ptr<OutputStream> stream = std::move(d->nextStream);
        Close();
        auto notice = d->notice;
        next->notice->set([notice] { notice->fire(); });
        d->track = std::move(next);
        d->stream = std::move(stream);
        d->takenOver = true;
        return;
    }
    d->dropPrepared();
    Close();
    auto track = std::make_shared<Track>(FileName, d->output, d->notice, d->notice);
    d->track = track;
    if (d->heldUpByTheDisk()) {
        // A disk that does not answer would take one more thread for good:
        // this file fails at once instead.
        fail(*track, diskHeldUp(FileName));
        return;
    }
    d->setWaiting(d->stillAtWork() >= kMostHeldUp);
    if (!d->waiting)
        d->startThread(std::move(track));
}

void TMediaPlayer::Close()
{
    // A track readied behind one that played out is kept for the Open that
    // takes it over; otherwise it goes with the track it was to follow.
    const bool keepPrepared = d->playedOut();
    if (d->stream)
        d->halt(true);
    if (!keepPrepared)
        d->dropPrepared();
    if (d->track && d->waiting) {
        d->setWaiting(false);
        d->track.reset(); // never started: nothing to end, nothing to report
    } else if (d->track) {
        Track &track = *d->track;
        d->letGoOf(d->track);
        // A file whose failure was not taken yet, or that may still turn out
        // not to play, is reported later all the same.
        const Track::Format format = track.format.load();
        if (format == Track::Failed && !d->fileFailureTaken)
            d->earlier.push_back({track.failureText, nullptr});
        else if (format == Track::Probing)
            d->earlier.push_back({{}, d->track});
        else
            track.cancelReads.store(true);
        d->track.reset();
    }
    d->start = 0;
    d->takenOver = false;
    d->fileFailureTaken = false;
    d->failureTaken.reset();
}

void TMediaPlayer::Play()
{
    d->requireOpen();
    if (std::exchange(d->takenOver, false) && d->stream)
        return;
    if (d->stream) {
        const OutputStream::State state = d->stream->state.load();
        if (state != OutputStream::State::Failed
            && (state != OutputStream::State::Drained || d->stream->paused.load())) {
            if (d->stream->paused.exchange(false))
                d->output->update(d->stream);
            return;   // playing on, or resumed
        }
        d->halt();    // played out, or failed: a new run
    }
    const int64_t played = d->track->played.load();
    if (played >= 0 && d->start >= played)
        d->start = 0;
    auto stream = std::make_shared<OutputStream>(d->start);
    d->stream = stream;
    std::lock_guard<std::mutex> lock(d->track->mutex);
    d->track->wanted = stream;
    d->track->changed.notify_all();
}

void TMediaPlayer::Pause()
{
    d->requireOpen();
    d->takenOver = false;
    if (!d->stream)
        return;
    const OutputStream::State state = d->stream->state.load();
    if (state == OutputStream::State::Failed || (state == OutputStream::State::Drained && !d->stream->paused.load()))
        return;   // stopped by itself
    const bool pause = !d->stream->paused.load();
    if (pause)
        d->pausedAt = d->stream->heard.load();
    d->stream->paused.store(pause);
    d->output->update(d->stream);
}

void TMediaPlayer::Resume()
{
    d->requireOpen();
    Play();
}

void TMediaPlayer::Stop()
{
    d->requireOpen();
    d->takenOver = false;
    if (d->stream)
        d->halt();
    d->dropPrepared();
}

void TMediaPlayer::PrepareNext(const std::string &path)
{
    if (d->next && d->next->path == path)
        return;
    d->dropPrepared();
    if (path.empty() || !d->stream || d->stream->state.load() != OutputStream::State::Playing
        || d->stillAtWork() >= kMostHeldUp)
        return;
    // Its failures tell nobody until Open takes it over.
    auto track = std::make_shared<Track>(path, d->output, std::make_shared<FailureNotice>(), d->notice);
    auto stream = std::make_shared<OutputStream>(0);
    stream->after = d->stream;
    track->wanted = stream;
    d->next = track;
    d->nextStream = stream;
    d->startThread(std::move(track));
}

long TMediaPlayer::Position() const
{
    d->startWaiting();
    if (!d->known())
        return 0;
    bool atEnd = false;
    const int64_t samples = d->heard(atEnd);
    const long length = d->lengthMs(d->length(samples));
    if (atEnd)
        return length;
    return std::max(0L, std::min(d->toMs(samples), length - 1));
}

long TMediaPlayer::Length() const
{
    d->startWaiting();
    d->requireOpen();
    if (!d->known())
        return 1;
    bool atEnd = false;
    return d->lengthMs(d->length(d->heard(atEnd)));
}

TMediaPlayer::Mode TMediaPlayer::mode() const
{
    d->startWaiting();
    if (!d->open())
        return Mode::NotOpen;
    if (!d->stream)
        return Mode::Stopped;
    const OutputStream::State state = d->stream->state.load();
    if (state == OutputStream::State::Failed)
        return Mode::Stopped;
    if (d->stream->paused.load())
        return Mode::Paused;
    return state == OutputStream::State::Drained ? Mode::Stopped : Mode::Playing;
}

bool TMediaPlayer::fileFailurePending() const
{
    d->startWaiting();
    return d->track && d->track->format.load() == Track::Failed && !d->fileFailureTaken;
}

bool TMediaPlayer::failurePending() const
{
    return fileFailurePending()
           || (d->stream && d->stream->state.load() == OutputStream::State::Failed && d->failureTaken != d->stream);
}

std::optional<TMediaPlayer::Failure> TMediaPlayer::takeFailure()
{
    d->startWaiting();
    if (d->track && d->track->format.load() == Track::Failed && !d->fileFailureTaken) {
        d->fileFailureTaken = true;
        return Failure{d->track->failureText, true, d->track->missing};
    }
    if (d->stream && d->stream->state.load() == OutputStream::State::Failed && d->failureTaken != d->stream) {
        d->failureTaken = d->stream;
        return Failure{d->stream->failureText, !d->stream->failureIsOutput, false};
    }
    return std::nullopt;
}

void TMediaPlayer::waitUntilSettled() const
{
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
        d->notice->threadEndedSignal.wait(lock, [&] { return d->notice->threadsEnded != ended; });
    }
    if (!d->track)
        return;
    const std::shared_ptr<OutputStream> stream = d->stream;
    Track &track = *d->track;
    std::unique_lock<std::mutex> lock(track.mutex);
    track.changed.wait(lock, [&] {
        const Track::Format format = track.format.load();
        if (format != Track::Ready)
            return format == Track::Failed;
        return !stream || stream->handed.load() || stream->state.load() == OutputStream::State::Failed;
    });
}
