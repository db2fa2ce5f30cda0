#pragma once
// The invisible media player of the main window: opens one MP3 file at a time and
// plays, pauses, resumes and stops it on the default sound output. It is told
// what follows the open file (SetNext) and plays on into it with no silence
// between; the open file is then the one heard, and the owner hears of it at
// once (takeTrackChange).
//
// Threads: every public member is called from the UI thread, and none of them
// waits for the sound server or touches the disk: Open only hands the path over
// and returns, and a file let go of is closed on a thread of its own. Each Open
// starts a decoder thread that opens the file (a regular file, never blocking
// on what the path names), finds its format, and on Play fills the ring of a
// run of playback and hands the run to the output; at the file's end it goes on
// into the next file of SetNext's list, in the same run while the format stays
// (a run of another format waits, ready, for the one before it to end). A
// thread per file reads it through once for its exact length. The output
// (PulseAudio unless a factory says otherwise) is made once per player and
// kept; its own thread copies from the ring to the server and publishes what
// has been heard. The UI thread reads what those threads publish, and takes a
// lock they hold only for a few instructions.
//
// Units: positions and lengths are milliseconds of what is played (the first
// frame's rate; parts of a file at another rate are converted to it). Lengths
// round up and positions down, so a track of a few samples lasts 1 ms and one
// that yields no sound at all lasts 0 ms and has ended as soon as it is known.
//
// Length and Position while things are still being found out:
// - before the file's format is known (the first milliseconds after Open):
//   Position() is 0 and Length() is 1;
// - before the exact length is known: Length() is libmpg123's estimate from the
//   file's headers and size, but always more than Position(), which goes on
//   with what is heard;
// - the exact length is the full scan's (a lying header never cuts a track
//   short) and, once the decoder has reached the file's end, the number of
//   samples it actually delivered, so that the two always meet at the end;
// - Position() == Length() holds only once a run of playback has reached the
//   file's end and the server has played all of it (a completed drain), and only
//   while not paused: until then Position() stays at least 1 ms short. A paused
//   track therefore never reaches its end, even when the sound had already run
//   out when Pause arrived; Play then lets it reach it.
//
// Errors are PlatformError, whose text is meant for the user: Play, Pause,
// Resume, Stop and Length with no file open raise "No MCI device open".
// Everything else is found out on the file's thread and becomes a Failure that
// takeFailure() returns once: first of all the open's own answer,
// "Cannot open "<path>": <reason>" for a missing file, a folder, a pipe, a
// device, an unreadable file, or "...: o disco não responde" when the threads of
// four files closed before it are still at work on a disk that does not answer
// (its own thread waits to start while they are, and the file fails once they
// have been at it 2 s), or when no sound came of it 5 s after it was asked
// for; then a file that proves not to be playable, a file whose reading
// fails part-way ("Cannot read "<path>": <reason>", once what was read before
// has been heard; nothing follows it), no sound server, the connection lost,
// a stream the server refused, a drain that failed, no output device. Until
// then the file counts as open (a file that failed: position 0, length 1);
// from then on as not open (after a file failure) or as stopped where it was
// (after an output failure).
#include "AudioOutput.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TMediaPlayer {
public:
    TMediaPlayer();    // gets its output from the factory; begins connecting, does not wait
    ~TMediaPlayer();   // closes any open file; does not wait for its threads
    TMediaPlayer(const TMediaPlayer &) = delete;
    TMediaPlayer &operator=(const TMediaPlayer &) = delete;

    // Where players made from now on get their output; an empty factory means
    // PulseAudio. For tests and tools.
    static void setOutputFactory(AudioOutputFactory factory);
    // How long the oldest of four threads of closed files may go on before
    // they count as held up by the disk (2 s; a file that waits for them then
    // fails). For tests.
    static void setHeldUpAfter(std::chrono::milliseconds after);
    // How long the file opened may owe its first sound, from Open (or from
    // Play, once its format is known), before it fails as held up by the disk
    // (5 s). For tests.
    static void setNoAnswerAfter(std::chrono::milliseconds after);

    std::string FileName;   // the path (8-bit bytes) that the next Open uses

    // Opens FileName, closing an open file first; positioned at its start.
    // Returns at once, never waiting for the disk; what the open finds out comes
    // as a Failure (see above).
    void Open();
    // Releases the file and its stream; nothing when no file is open.
    void Close();
    // Plays from the current position, from the start when at the end.
    void Play();
    // Playing -> Paused, Paused -> Playing; otherwise nothing.
    void Pause();
    // Continues a paused track; otherwise does what Play does.
    void Resume();
    // Halts; the file stays open at the position heard.
    void Stop();
    // Moves to `ms` into the file heard (Length() and beyond: its end, which
    // goes on to what follows, as at the end). Playing, it plays on from
    // there; paused, it stays paused there; stopped, the next Play starts
    // there. What follows it stays as it was.
    void Seek(long ms);

    // What follows the open file, in the order it is to be heard: `entry` is
    // the owner's number for it, given back by takeTrackChange. Each file is
    // opened and decoded behind the one before as the sound gets near it. A
    // new list changes only what differs from the one before: the files
    // already readied that it keeps go on as they were, and the first that
    // differs and everything after it is cut away, never a sound that was
    // heard. An empty list: nothing follows. Forgotten by Open, Close and Stop.
    // A file that fails to open or play is dropped without a word, and the
    // track before it ends there: the Open that the owner then makes of it
    // finds the failure again.
    struct Next {
        int entry;
        std::string path;
    };
    void SetNext(std::vector<Next> next);
    // When a file of SetNext's list has begun to be heard since the last call:
    // its entry, once (one file per call, in order). Position, Length and the
    // commands act on the file heard from the moment it is heard; SetNext's
    // list follows the last file this returned.
    std::optional<int> takeTrackChange();
    // Called, on the output's thread, when the sound crosses into the next
    // file (and when a run ends); the owner then looks with takeTrackChange on
    // its own thread. Never called once the player is being destroyed.
    void setTrackChangeNotice(std::function<void()> notice);

    // What has been heard of the track, 0 .. Length() (see above). 0 when no file is open.
    long Position() const;
    // The length of the open file (see above).
    long Length() const;

    enum class Mode { NotOpen, Stopped, Playing, Paused };
    Mode mode() const;

    struct Failure {
        std::string text;   // for the user
        bool file;          // the file cannot be played (another might); else the output
                            // or the server failed, and no other file would play either
        bool missing;       // the file could not be opened, and there is no regular file
                            // of that name (none at all, a folder, a pipe, a device)
    };
    // The failure found since the last call, once; empty when there is none.
    std::optional<Failure> takeFailure();

    // Failures that Stop, Close or Open let go of before takeFailure returned
    // them, oldest first, each once: a run of playback that had failed, a file
    // found unplayable, and a file closed while its format was still being
    // found that then proves unplayable (its decoder thread goes on until it
    // knows). Never the open file's own failure.
    std::vector<std::string> takeEarlierFailures();
    // Whether takeFailure would return a failure now (it does not take it);
    // fileFailurePending: one of the file itself.
    bool failurePending() const;
    bool fileFailurePending() const;

    // Called, on the thread that found it, whenever a file proves unplayable,
    // the open one or an earlier one; the owner then looks with takeFailure and
    // takeEarlierFailures on its own thread. Never called once the player is
    // being destroyed.
    void setFailureNotice(std::function<void()> notice);

    // Waits until nothing is under way for the open file on other threads: its
    // format is known (or it failed) and a requested run of playback has reached
    // the output. Blocks on the decoder thread, so it is for tests and tools,
    // never for the window. False when that did not happen within `limit`.
    bool waitUntilSettled(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
