// Faults the player must survive with one clear message and nothing lost. The
// window runs against an output driven by a fake clock, except where the real
// server's absence is the point.
#include "AudioFixtures.h"
#include "ErrorDisplay.h"
#include "FakeAudio.h"
#include "FileHelpers.h"
#include "ReadFaults.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowFixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The window against the real server's absence.
class FaultTest : public WindowTest {
protected:
    std::string tone(const std::string &name, int ms) { return makeToneMp3(dir.path(), name, 440, ms); }
    ScratchDir dir;
};

// The window on the fake clock.
class FakeFaultTest : public FakeClockWindowTest {
protected:
    std::string tone(const std::string &name, int ms) { return makeToneMp3(dir.path(), name, 440, ms); }
    ScratchDir dir;
};

} // namespace

TEST_F(FaultTest, WithoutASoundServerTheWindowOpensAndPlayReportsIt)
{
    ServerAddress address("unix:" + dir.file("no-server-here"));
    create({tone("tom.mp3", 400)});
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(form->TrackBar1->value(), 0);
    form->BtnPlay->click();
    // Found out off the UI thread; the next tick says so and ends the start.
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 20000));
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"Cannot connect to the sound server: Connection refused."});
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(form->Timer1->isActive());
}

TEST_F(FakeFaultTest, ATrackDeletedOrCutShortWhilePlayingEndsAndTheNextFollows)
{
    const std::string next = makeToneMp3(dir.path(), "next.mp3", 880, 400);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "deleted");
        const std::string doomed = dir.file("doomed.mp3");
        writeBytes(doomed, readBytes(tone("long.mp3", 4000)));
        Tocando = false;
        FaixaAtual = 0;
        create({doomed, next});
        form->BtnPlay->click();
        play(300);
        if (cut)
            ASSERT_EQ(::truncate(doomed.c_str(), static_cast<off_t>(readBytes(doomed).size() / 4)), 0);
        else
            ASSERT_EQ(::unlink(doomed.c_str()), 0);
        for (int i = 0; i < 10 && FaixaAtual == 0; ++i)
            play(500);
        EXPECT_EQ(FaixaAtual, 1) << "the next track did not follow";
        EXPECT_TRUE(Tocando);
        EXPECT_TRUE(dialogs.shown.empty());
        form.reset();
    }
}

TEST_F(FakeFaultTest, TheSoundServerGoneAtATracksEndStopsTheAdvanceAtOnceWithOneMessage)
{
    std::vector<std::string> tracks;
    for (int i = 0; i < 5; ++i)
        tracks.push_back(makeToneMp3(dir.path(), "t" + std::to_string(i) + ".mp3", 500 + 50 * i, 300));
    create(tracks);
    form->BtnPlay->click();
    FakeAudio::settle(form->MediaPlayer1);
    audio.advance(300); // heard to its end and on into the next; then the server goes
    audio.failRunning("The connection to the sound server was lost");
    audio.refuseStreams("Cannot connect to the sound server: Connection refused");
    for (int i = 0; i < 6; ++i)
        tick();
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"The connection to the sound server was lost."})
        << "one message, not one per entry or per tick";
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_EQ(FaixaAtual, 1) << "no other entry would play: it stops at the track heard";
    EXPECT_EQ(audio.started(), 1);
}

// A track the advance reaches that cannot be read to its end (a drive pulled
// out): what was read plays, one box says why the rest does not, and the
// advance goes on to the next entry.
TEST_F(FakeFaultTest, ATrackThatCannotBeReadToItsEndPlaysUpToTheDamageAndTheAdvanceGoesOn)
{
    const std::string first = tone("first.mp3", 300);
    const std::string damaged = tone("damaged.mp3", 2000);
    const std::string last = tone("last.mp3", 300);
    ReadFault fault("damaged.mp3", EIO, 20000); // 128 kbit/s: about 1.2 s in
    create({first, damaged, last});
    form->BtnPlay->click();
    hear(400);
    ASSERT_EQ(FaixaAtual, 1);
    for (int i = 0; i < 20 && FaixaAtual == 1; ++i)
        play(100);
    EXPECT_EQ(FaixaAtual, 2) << "the advance went on";
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"Cannot read \"" + damaged + "\": Input/output error."});
    EXPECT_TRUE(Tocando);
}
