#pragma once
// A sound output for the window's tests: no server, and a clock that moves only
// when the test says so. While it lives, every TMediaPlayer made gets its output
// from it. advance(ms) plays that much of every running run at once: it takes
// the samples out of the run's ring (waiting for the decoder to put them there,
// which is a matter of a few milliseconds) and, once a run's data has ended and
// all of it was taken, the run is drained, and a run held behind it (one of
// another format) plays on with the time left. Where each track begins, cuts,
// and which track is heard are the real output's rules (TrackMarks,
// OutputStream::applyCut). So a track's end, a pause just before it, and the
// advance to the next are exact and instant.
#include "AudioOutput.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TMediaPlayer;

class FakeAudio {
public:
    FakeAudio();    // installs itself as the players' output factory
    ~FakeAudio();   // restores PulseAudio for players made afterwards

    // Plays `ms` of every run that plays and is not paused.
    void advance(long ms);
    // Plays `ms` of every playing run, paused or not: a server that plays on
    // for the moment a Pause takes to reach it.
    void playThroughPause(long ms);
    // Runs started from now on fail at once with this text as an output
    // failure (the server is gone); an empty text lets them play again.
    void refuseStreams(const std::string &text);
    // Every run that plays now fails with this text (the connection was lost).
    void failRunning(const std::string &text);

    int started() const;      // runs started so far
    int running() const;      // runs started and neither dropped nor ended
    int held() const;         // runs held behind another, not heard yet
    int tracks() const;       // tracks begun in the runs not dropped nor ended

    // Waits until the player has nothing under way on other threads (its file's
    // format is known and a wanted run has reached this output); false when
    // that did not happen within the player's limit.
    static bool settle(const TMediaPlayer &player);

    struct Output;
private:
    void play(long ms, bool evenIfPaused);
    // Plays up to `ms` of the run: the time left after its end once it has
    // been heard to its end, else -1.
    long playOne(OutputStream &stream, long ms);
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
