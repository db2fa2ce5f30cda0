#pragma once
// What TMediaPlayer and the decoder thread of one Open share, and that thread.
//
// A Feed is one Open: the file opened, the run of playback the player wants
// (Play), the files the decoder has begun in the order they are heard, and
// what is to follow them. The decoder thread (startDecoder) opens the file,
// finds its format, and fills the ring of each run the player asks for, file
// after file, in the same run while the format stays and in a run of its own,
// held behind the one before, when it changes; a cut the player asks for
// takes what was not heard out of a run again. The player's thread and the
// decoder meet in atomics and under the feed's lock, which each holds only to
// read or change what follows.
#include "AudioOutput.h"
#include "FileHelpers.h"
#include "MediaPlayer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Playback {

// Tells the player's owner that a failure was found, from whichever thread
// found it; cleared (under the lock) when the player goes.
// It also tells the owner when a closed file's last thread ends while a file
// waits for that (the player's bound on files held up by the disk): the owner
// then looks at the player, which starts the waiting file.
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
    // The last holder may be the window's thread, which never waits on the disk.
    ~Track() { FileHelpers::closeAside(fd); }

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
    uint64_t lists = 0;   // bumped by every SetNext that changes what comes next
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
void fail(Track &track, std::string text, bool missing = false);

// Starts the decoder thread of the feed (counted among its first file's threads).
void startDecoder(std::shared_ptr<Feed> feed);

} // namespace Playback
