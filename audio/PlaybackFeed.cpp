#include "PlaybackFeed.h"

#include "FileHelpers.h"
#include "HeapTrim.h"
#include "Mp3Decoder.h"

#include <algorithm>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace Playback {

namespace {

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
        // A file whose header says its length needs no scan (nor a thread for it).
        if (decoder->lengthExact())
            track.scanned.store(decoder->totalSamples());
        track.format.store(Track::Ready);
        if (!decoder->lengthExact() && !track.quit.load()) {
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
        // At least 1.2 s, so that the server's request for a second (see
        // PulseOutput) is met from it at once; refilled once half of it is
        // free, the decoder wakes about once a second.
        s.ring = std::make_unique<PcmRing>(size_t(track->rate) * s.frameBytes() * 12 / 10);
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
                // same, in a run of its own). Nothing follows a file the disk
                // failed under, whatever list comes after the failure: the
                // file fails once heard, and the owner goes on from there.
                if (!endedByDamage() && nextTrack())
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

    // Past its end, the file decoded last ended at damage (see fill).
    bool endedByDamage() const { return track && track->damaged.load(); }

    // Sleeps until the output frees room, a cut or a new list comes, or the
    // run is let go of.
    void waitForChange(OutputStream &s, uint32_t wake)
    {
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            if (f->cut || (!decoder && !endedByDamage() && !f->upcoming.empty()) || f->quit.load()
                || s.cancelled.load())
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
            // Its data goes on after the cut, even when it had ended.
            run->endOfData.store(false);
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
        // Until the output has done it, or the run is over (a cut that came
        // too late cuts nothing).
        auto over = [&] {
            const OutputStream::State state = s.state.load();
            return state == OutputStream::State::Drained || state == OutputStream::State::Failed;
        };
        while (s.cuts.load(std::memory_order_acquire) == done && !s.cancelled.load() && !f->quit.load() && !over()) {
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

// The file does not play: said once, to whoever its notice tells.
void fail(Track &track, std::string text, bool missing)
{
    track.failureText = std::move(text);
    track.missing = missing;
    track.format.store(Track::Failed);
    track.notice->fire();
}

void startDecoder(std::shared_ptr<Feed> feed)
{
    feed->first->threads.fetch_add(1);
    std::thread(Decoder(std::move(feed))).detach();
}

} // namespace Playback
