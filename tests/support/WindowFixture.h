#pragma once
// The main window as the suites make it: the list file beside the test program
// written from a list of paths, every box answered by FakeDialogs, and the
// unit's state back at its start values around each test.
#include "FakeAudio.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes the list file (each path followed by CR LF), then makes and shows the window.
    TMainform &create(const std::vector<std::string> &tracks);
    static std::string besideExecutable(const std::string &name);

    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

// The window has taken the output device's start-up reading: the first answer
// has come and its notice has been handled, so the volume slider stays put.
bool startedUp(TMainform &f);

// The window's playback on the fake clock: no server, no waiting for time.
class FakeClockWindowTest : public WindowTest {
protected:
    // Lets `ms` of sound be heard, then the timer ticks once (as it would, with
    // errors going to the error box).
    void play(long ms);
    // Lets `ms` of sound be heard, and the window take the player's notices
    // (a track crossed into), as it does at once; no tick.
    void hear(long ms);
    // One tick of Timer1, when it runs.
    void tick();
    // The player's position once its threads have caught up with the clock.
    long position();
    // Waits until the open file's length is known to be `ms`.
    void waitForLength(long ms);

    FakeAudio audio; // made before the window, whose player takes its output at creation
};
