#include "MediaPlayer.h"

#include "FileHelpers.h"
#include "HeapTrim.h"
#include "Mp3Decoder.h"
#include "PlatformError.h"
#include "PulseOutput.h"

#include <algorithm>
#include <deque>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

// Tells the player's owner that a failure was found, from whichever thread
// found it; cleared (under the lock) when the player goes.
// It also tells the owner when a closed file's last thread ends while a file
// waits for that (see kMostHeldUp): the owner then looks at the player, which
// starts the waiting file.
// It also tells the owner when the sound crosses into another file.
struct FailureNotice {
    std::mutex mutex;
    std::function<void()> call;
    std::function<void()> heardCall;
    void fire()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (call)
            call();
    }
    void fireHeard()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (heardCall)
            heardCall();
    }
    void set(std::function<void()> f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        call = std::move(f);
    }
    void setHeard(std::function<void()> f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        heardCall = std::move(f);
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

// One file: the one opened, or one that followed it. Shared by the player
// and the threads at work on it, which hold it for as long as they run, so
// that Close never waits for them: it tells them to quit and lets go.
struct Track {
    enum Format { Probing, Ready, Failed };

    Track(std::string path, std::shared_ptr<FailureNotice> notice, std::shared_ptr<FailureNotice> player)
        : path(std::move(path)), title(FileHelpers::fileNamePart(this->path)), notice(std::move(notice)),
          player(std::move(player))
    {
    }
    // Each thread at work on the file calls this as it leaves it. A closed
    // file's descriptor goes with its last thread, not with the last holder:
    // the player may keep the file a while to say later whether it played.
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
    std::shared_ptr<FailureNotice> notice;         // told of the file's failures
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
    // Reading failed part-way: what was read before plays, then the file
    // fails with this text. Set before `damaged`.
    std::string damage;
    std::atomic<bool> damaged{false};
    // The player's own: no sound came from it in time (see noAnswerAfter).
    bool unanswered = false;

    // Threads at work on the file (the decoder, the length scan): once the
    // player has let go of the file, they are held up by the disk if they go
    // on for long.
    std::atomic<int> threads{0};
    std::chrono::steady_clock::time_point letGoAt;   // the player's own

    std::atomic<int64_t> estimate{1};   // samples, from the headers
    std::atomic<int64_t> scanned{-1};   // samples, from the full scan
    std::atomic<int64_t> played{-1};    // samples the decoder delivered up to the end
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

// A file the decoder has begun, in the order they are heard.
struct Begun {
    std::shared_ptr<Track> track;
    std::shared_ptr<OutputStream> run;   // none once the player has stopped it
    int mark = 0;                        // its number among the run's marks
    int entry = -1;                      // the owner's number for it (SetNext)
    int64_t from = 0;                    // samples into the file where its sound begins
};

// What the player and the decoder thread of one Open share.
struct Feed {
    Feed(std::shared_ptr<Track> first, std::shared_ptr<AudioOutput> output, std::shared_ptr<FailureNotice> notice)
        : first(std::move(first)), output(std::move(output)), notice(std::move(notice))
    {
    }
    const std::shared_ptr<Track> first;   // the file opened
    const std::shared_ptr<AudioOutput> output;
    const std::shared_ptr<FailureNotice> notice;   // the player's
    std::atomic<bool> quit{false};

    std::mutex mutex;   // held only to read or change what follows
    std::condition_variable changed;
    // Play: the run wanted, and the file it begins with.
    std::shared_ptr<OutputStream> wanted;
    std::shared_ptr<Track> wantedTrack;
    // The files begun, from the one the owner was last told of ([0]) on; and
    // what is to follow the last of them.
    std::vector<Begun> begun;
    std::deque<TMediaPlayer::Next> upcoming;
    uint64_t lists = 0;   // bumped by every SetNext
    // What follows changed under the decoder: everything of `run` from
    // `frame` on goes (a frame of 0: the whole run).
    struct Cut {
        std::shared_ptr<OutputStream> run;
        int64_t frame;
    };
    std::optional<Cut> cut;

    // Wakes the decoder wherever it waits.
    void poke()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const Begun &b : begun)
                if (b.run)
                    b.run->wakeDecoder();
        }
        changed.notify_all();
    }
    // The decoder tells waiters (TMediaPlayer::waitUntilSettled) that the
    // format or a hand-over has moved on; the lock makes sure none misses it.
    void announce()
    {
        { std::lock_guard<std::mutex> lock(mutex); }
        changed.notify_all();
    }
};

// The file does not play: said once, to whoever its notice tells.
void fail(Track &track, std::string text, bool missing = false)
{
    track.failureText = std::move(text);
    track.missing = missing;
    track.format.store(Track::Failed);
    track.notice->fire();
}

// Opens the file on this thread (never the player's, so that a slow or hung
// disk holds up only this one) and finds its format. Null when it fails.
std::unique_ptr<Mp3Decoder> openTrack(const std::shared_ptr<Track> &file)
{
    Track &track = *file;
    if (track.fd < 0) {
        std::string why;
        track.fd = FileHelpers::openRegularFile(track.path, why);
        if (track.fd < 0) {
            fail(track, "Cannot open \"" + FileHelpers::pathForMessage(track.path) + "\": " + why,
                 !FileHelpers::fileExists(track.path));
            return nullptr;
        }
    }
    std::unique_ptr<Mp3Decoder> decoder;
    try {
        decoder = std::make_unique<Mp3Decoder>(track.fd, track.path, false, &track.cancelReads);
    } catch (const std::exception &error) {
        fail(track, error.what());
        return nullptr;
    }
    if (track.format.load() == Track::Probing) {
        track.rate = decoder->rate();
        track.channels = decoder->channels();
        track.estimate.store(decoder->totalSamples());
        track.format.store(Track::Ready);
        if (!track.quit.load()) {
            track.threads.fetch_add(1);
            std::thread(scanLength, file).detach();
        }
    }
    return decoder;
}

// The decoder thread of one Open: finds the file's format, then for each run
// of playback the player asks for (Play) decodes into its ring, file after
// file as SetNext's list says, handing each run to the output once there is
// enough in it to start.
class Decoder {
public:
    explicit Decoder(std::shared_ptr<Feed> feed) : f(std::move(feed)), holding(f->first), track(f->first) {}

    void operator()()
    {
        decoder = openTrack(f->first);
        f->announce();
        if (decoder && !f->quit.load())
            serve();
        holding->threadEnds();
    }

private:
    void serve()
    {
        std::shared_ptr<OutputStream> served;
        for (;;) {
            std::shared_ptr<Track> from;
            {
                std::unique_lock<std::mutex> lock(f->mutex);
                f->changed.wait(lock, [&] { return f->quit.load() || (f->wanted && f->wanted != served); });
                if (f->quit.load())
                    return;
                served = f->wanted;
                from = f->wantedTrack;
                f->cut.reset();   // of the runs before
            }
            if (from != track || !decoder) {
                hold(from);
                decoder = openTrack(from);
                if (!decoder) {
                    served->fail(from->failureText, false);
                    continue;
                }
            }
            track = from;
            runs.clear();
            begin(served, served->from);
            fill();
        }
    }

    // The decoder works on this file now (it counts among the file's threads).
    void hold(const std::shared_ptr<Track> &next)
    {
        if (next == holding)
            return;
        next->threads.fetch_add(1);
        std::exchange(holding, next)->threadEnds();
    }

    // A new run, beginning with `track` at sample `from` of it.
    void begin(const std::shared_ptr<OutputStream> &next, int64_t from)
    {
        run = next;
        runs.push_back(run);
        OutputStream &s = *run;
        s.rate = track->rate;
        s.channels = track->channels;
        s.title = track->title;
        s.ring = std::make_unique<PcmRing>(size_t(track->rate) * s.frameBytes() * 3 / 10);   // at least 0.3 s
        std::weak_ptr<FailureNotice> notice = f->notice;
        s.onHeard = [notice] {
            if (auto n = notice.lock())
                n->fireHeard();
        };
        s.marks.add(0);
        given = false;
        frames = 0;
        trackFrom = from;
        decoded = 0;
        decoder->seek(from);
    }

    void hand()
    {
        if (given)
            return;
        given = true;
        f->output->start(run);
        run->handed.store(true);   // only once the output has it
        f->announce();
    }

    // Fills the runs until they are let go of or quit.
    void fill()
    {
        const std::shared_ptr<OutputStream> first = run;
        for (;;) {
            if (first->cancelled.load() || f->quit.load())
                return;
            if (takeCut())
                continue;
            OutputStream &s = *run;
            const size_t frame = s.frameBytes();   // a run of another format may have another
            const uint32_t wake = s.wakes();
            if (!decoder) {
                // Past a file's end: on into the next, or the run ends with
                // what it has (a next entry of a later list follows it all the
                // same, in a run of its own).
                if (nextTrack())
                    continue;
                if (!s.endOfData.exchange(true)) {
                    hand();
                    f->output->update(run);
                }
                waitForChange(s, wake);
                continue;
            }
            size_t room = s.ring->writable();
            room -= room % frame;
            if (room == 0) {
                hand();
                if (s.starved.exchange(false))
                    f->output->update(run);
                if (s.ring->writable() < frame)
                    waitForChange(s, wake);
                continue;
            }
            // Decoded a piece at a time, so that the output gets the stream as
            // soon as the first fifth of a second is in the ring.
            const size_t piece = 16384 - 16384 % frame;
            bool end = false;
            const auto [area, areaBytes] = s.ring->writeArea();
            const size_t got = decoder->read(area, std::min({room, areaBytes, piece}), end);
            s.ring->commit(got);
            frames += int64_t(got / frame);
            decoded += int64_t(got / frame);
            if (end) {
                track->played.store(trackFrom + decoded);
                if (!decoder->failure().empty()) {
                    // The disk failed under the file (a drive pulled, a share
                    // lost): what was read plays, then it fails with the
                    // system's word for it; nothing follows it.
                    track->damage = decoder->failure();
                    track->damaged.store(true);
                    std::lock_guard<std::mutex> lock(f->mutex);
                    f->upcoming.clear();
                }
                decoder.reset();
                continue;
            }
            if (s.ring->readable() >= std::min(s.ring->capacity(), size_t(s.rate) * frame / 5))
                hand();
            if (s.starved.exchange(false))
                f->output->update(run);
        }
    }

    // Sleeps until the output frees room, a cut or a new list comes, or the
    // run is let go of.
    void waitForChange(OutputStream &s, uint32_t wake)
    {
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            if (f->cut || (!decoder && !f->upcoming.empty()) || f->quit.load() || s.cancelled.load())
                return;
        }
        s.sleepUntilWoken(wake);
    }

    // Begins the file that follows, if one is to: in the same run when its
    // format is the run's and the run's data has not ended, else in a run of
    // its own that waits for this one. False when nothing follows (yet).
    bool nextTrack()
    {
        TMediaPlayer::Next next;
        uint64_t list = 0;
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            if (f->upcoming.empty() || f->cut)
                return false;
            next = std::move(f->upcoming.front());
            f->upcoming.pop_front();
            list = f->lists;
        }
        // Its failures tell nobody: the owner finds them again when it opens it.
        auto file = std::make_shared<Track>(next.path, std::make_shared<FailureNotice>(), f->notice);
        hold(file);
        std::unique_ptr<Mp3Decoder> opened = openTrack(file);
        std::lock_guard<std::mutex> lock(f->mutex);
        if (f->cut || f->lists != list) {
            file->quit.store(true);
            return true;   // what follows changed meanwhile: looked at again
        }
        if (!opened) {
            f->upcoming.clear();   // the run ends before it
            return false;
        }
        track = file;
        decoder = std::move(opened);
        trackFrom = 0;
        decoded = 0;
        OutputStream &s = *run;
        if (!s.endOfData.load() && file->rate == s.rate && file->channels == s.channels) {
            f->begun.push_back({file, run, s.marks.add(frames), next.entry, 0});
            return true;
        }
        if (!s.endOfData.exchange(true)) {
            hand();
            f->output->update(run);
        }
        auto after = run;
        auto following = std::make_shared<OutputStream>(0);
        following->after = after;
        begin(following, 0);
        f->begun.push_back({file, following, 0, next.entry, 0});
        return true;
    }

    // Carries out a cut the player asked for: the runs after the one cut go
    // whole, the one cut loses everything from the frame on. True when there
    // was one.
    bool takeCut()
    {
        std::optional<Feed::Cut> cut;
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            cut = std::exchange(f->cut, std::nullopt);
        }
        if (!cut)
            return false;
        auto at = std::find(runs.begin(), runs.end(), cut->run);
        if (at == runs.end())
            return true;   // a run of an earlier Play
        if (cut->frame == 0 && at != runs.begin()) {
            --at;          // a whole run: the one before it ends where it did
            cut->frame = INT64_MAX;
        }
        for (auto later = at + 1; later != runs.end(); ++later) {
            (*later)->cancelled.store(true);
            (*later)->wakeDecoder();
            f->output->drop(*later);
        }
        runs.erase(at + 1, runs.end());
        run = *at;
        given = run->handed.load();
        decoder.reset();   // the file being decoded was among those cut
        if (cut->frame != INT64_MAX) {
            cutRun(*run, cut->frame);
            frames = cut->frame;
        }
        return true;
    }

    // Takes everything from `frame` on out of the run: out of the ring here
    // while the output has not got it, else by the output, waited for.
    void cutRun(OutputStream &s, int64_t frame)
    {
        const uint32_t done = s.cuts.load(std::memory_order_acquire);
        s.cutAt.store(frame, std::memory_order_release);
        s.cutAsked.store(true, std::memory_order_release);
        if (!s.handed.load()) {
            s.applyCut(0);
            return;
        }
        f->output->update(run);
        while (s.cuts.load(std::memory_order_acquire) == done && !s.cancelled.load() && !f->quit.load()) {
            const uint32_t wake = s.wakes();
            if (s.cuts.load(std::memory_order_acquire) != done)
                break;
            s.sleepUntilWoken(wake);
        }
    }

    std::shared_ptr<Feed> f;
    std::shared_ptr<Track> holding;                   // the file this thread counts for
    std::shared_ptr<Track> track;                     // the file being decoded
    std::unique_ptr<Mp3Decoder> decoder;              // its decoder; none past its end
    std::vector<std::shared_ptr<OutputStream>> runs;  // of this Play, in order
    std::shared_ptr<OutputStream> run;                // the one being filled
    bool given = false;                               // it was handed to the output
    int64_t frames = 0;                               // written into its ring
    int64_t trackFrom = 0;                            // where the file's sound began, in samples
    int64_t decoded = 0;                              // samples of the file written
};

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
    void startThread()
    {
        feed->first->threads.fetch_add(1);
        std::thread(Decoder(feed)).detach();
    }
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
        }
        feed.upcoming.assign(std::make_move_iterator(next.begin() + long(std::min(kept, next.size()))),
                             std::make_move_iterator(next.end()));
        ++feed.lists;
    }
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
