#pragma once
// A sound output for the window's tests: no server, and a clock that moves only
// when the test says so. While it lives, every TMediaPlayer made gets its output
// from it. advance(ms) plays that much of every running stream at once: it
// takes the samples out of the stream's ring (waiting for the decoder to put
// them there, which is a matter of a few milliseconds) and, once a stream's data
// has ended and all of it was taken, the stream is drained, and a stream joined
// behind it (follow) plays on with the time left. So a track's end, a pause
// just before it, and the advance to the next are exact and instant.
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

    // Plays `ms` of every stream that runs and is not paused.
    void advance(long ms);
    // Plays `ms` of every running stream, paused or not: a server that plays on
    // for the moment a Pause takes to reach it.
    void playThroughPause(long ms);
    // Streams started from now on fail at once with this text as an output
    // failure (the server is gone); an empty text lets them play again.
    void refuseStreams(const std::string &text);
    // Every stream that runs now fails with this text (the connection was lost).
    void failRunning(const std::string &text);

    int started() const;      // streams started so far
    int running() const;      // streams started and neither dropped nor ended
    int joined() const;       // streams joined behind another (follow), not yet heard

    // Waits until the player has nothing under way on other threads (its file's
    // format is known and a wanted stream has reached this output).
    static bool settle(const TMediaPlayer &player);

    struct Output;
private:
    void play(long ms, bool evenIfPaused);
    long playOne(OutputStream &stream, long ms);   // returns the time left after its end
    struct Shared;
    std::shared_ptr<Shared> shared_;
};
