#pragma once
// The invisible media player of the main window: opens one MP3 file at a time and
// plays, pauses, resumes and stops it on the default sound output; near a
// track's end it can ready the next behind it, so that the two join with no
// silence (PrepareNext).
//
// Threads: every public member is called from the UI thread, and none of them
// waits for the sound server or touches the disk: Open only hands the path over
// and returns. Each open file has a decoder thread that opens it (a regular
// file, never blocking on what the path names), finds its format, fills a ring
// buffer of about a third of a second and hands each run of playback to the output; a
// second thread reads the file through once for its exact length. The output
// (PulseAudio unless a factory says otherwise) is made once per player and kept;
// its own thread copies from the ring to the server and publishes what has been
// heard. A file readied to follow has threads of its own in the same way. The
// UI thread reads only atomics that those threads publish.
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
// have been at it 2 s); then a file that proves not
// to be playable, no sound server, the connection lost, a stream the server
// refused, a drain that failed, no output device. Until then the file counts as
// open (a file that failed: position 0, length 1); from then on as not open
// (after a file failure) or as stopped where it was (after an output failure).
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

    // Readies the file at `path` to be heard right after the current track's
    // last sample, with no silence between (when both have one format): it is
    // opened and decoded behind the track that plays now, into the same run on
    // the server. An Open of that same path once the current track has played
    // to its end takes it over as it plays, its position counting from its
    // first sample heard; any other Open, Stop, Play after the end, or a Close
    // before the end drops it, and so does a call with another path (which then
    // readies that one) or an empty one. Nothing when no track is playing.
    // A readied file that fails is dropped without a word: the Open that would
    // have taken it over opens it as any file, and finds the failure again.
    void PrepareNext(const std::string &path);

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
    // never for the window.
    void waitUntilSettled() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
