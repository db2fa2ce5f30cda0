// One run of sound across tracks, on the fake clock: the player plays on into
// the entries the window says follow, the window follows the track heard at
// once (not at the next tick), and every command acts on that track.
#include "AudioFixtures.h"
#include "FakeAudio.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowFixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

struct Tones {
    ScratchDir dir;
    std::string a, b, c, d, text, missing;
    Tones()
    {
        a = makeToneMp3(dir.path(), "a.mp3", 440, 400);
        b = makeToneMp3(dir.path(), "b.mp3", 880, 400);
        c = makeToneMp3(dir.path(), "c.mp3", 660, 400);
        d = makeToneMp3(dir.path(), "d.mp3", 550, 400);
        text = dir.file("not an mp3.mp3");
        writeBytes(text, "this is text, not sound\n");
        missing = dir.file("gone.mp3");
    }
};

Tones &tones()
{
    static Tones made; // made once for the whole run
    return made;
}

class GaplessTest : public FakeClockWindowTest {
protected:
    // A window of its own for each case of a table.
    TMainform &createAfresh(const std::vector<std::string> &tracks)
    {
        form.reset();
        dialogs.shown.clear();
        Tocando = false;
        FaixaAtual = 0;
        return create(tracks);
    }
    // The sound of the first 400 ms track is past its end by `ms`; the window
    // has not been told yet.
    void crossBy(long ms)
    {
        waitForLength(400);
        FakeAudio::settle(form->MediaPlayer1);
        audio.advance(400 + ms);
    }
};

} // namespace

TEST_F(GaplessTest, TheWindowFollowsTheSoundIntoTheNextTrackAtOnce)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    waitForLength(400);
    hear(399);
    EXPECT_EQ(FaixaAtual, 0) << "one millisecond short of the end";
    hear(51); // the end, and 50 ms of the next: no tick
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().b);
    EXPECT_EQ(f.ProgressBar1->value(), 50);
    EXPECT_EQ(f.ProgressBar1->maximum(), 400);
    EXPECT_EQ(position(), 50) << "counted from its first sample heard";
    EXPECT_EQ(audio.started(), 1) << "heard in the same run: no new stream, no gap";
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_TRUE(dialogs.shown.empty());
    play(400); // b's end: on into a
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(audio.started(), 1);
}

// What follows is what the advance opens: the first after the last, the track
// itself in a list of one, and tracks shorter than the tick one after another.
TEST_F(GaplessTest, TheFirstFollowsTheLastAndALoneTrackFollowsItself)
{
    struct Case {
        std::vector<std::string> list;
        int from;
        std::vector<int> heard; // FaixaAtual after each 400 ms
    };
    for (const Case &c : {Case{{tones().a, tones().b}, 1, {0, 1, 0}}, Case{{tones().a}, 0, {0, 0, 0}},
                          Case{{tones().a, tones().b, tones().c}, 0, {1, 2, 0}}}) {
        SCOPED_TRACE(c.list.size());
        TMainform &f = createAfresh(c.list);
        const int before = audio.started();
        f.ListBox1->select(c.from);
        f.ListBox1DblClick(&f);
        waitForLength(400);
        hear(50);
        for (int entry : c.heard) {
            hear(400);
            EXPECT_EQ(FaixaAtual, entry);
            EXPECT_EQ(f.MediaPlayer1.FileName, c.list[size_t(entry)]);
            EXPECT_EQ(position(), 50);
        }
        EXPECT_EQ(audio.started() - before, 1) << "the command's run only: the advance adds none";
        f.BtnStop->click();
    }
}

// An entry that does not play ends the run before it: the tick that sees the
// end meets it as it always did, passing over a missing file silently and
// saying once why another does not play.
TEST_F(GaplessTest, AnEntryThatDoesNotPlayIsPassedOverAtTheEnd)
{
    struct Case {
        std::string entry;
        size_t boxes;
    };
    for (const Case &c : {Case{tones().missing, 0}, Case{tones().text, 1}}) {
        SCOPED_TRACE(c.entry);
        TMainform &f = createAfresh({tones().a, c.entry, tones().b});
        f.BtnPlay->click();
        waitForLength(400);
        play(200);
        play(200);
        ASSERT_TRUE(waitUntil([&] { return FaixaAtual == 2; }, 10000));
        EXPECT_EQ(f.MediaPlayer1.FileName, tones().b);
        EXPECT_EQ(dialogs.errors().size(), c.boxes);
        EXPECT_TRUE(Tocando);
        f.BtnStop->click();
    }
}

// A command that comes after the sound crossed into the next track, before
// the window heard of it, acts on the track heard.
TEST_F(GaplessTest, EveryCommandActsOnTheTrackHeard)
{
    struct Case {
        const char *name;
        std::function<void(TMainform &)> act;
        int entry;          // FaixaAtual afterwards
        TMediaPlayer::Mode mode;
        long position;      // after 100 ms more
        int runs;           // runs started in all
    };
    const std::vector<Case> cases = {
        {"Pausar", [](TMainform &f) { f.BtnPause->click(); }, 1, TMediaPlayer::Mode::Paused, 150, 1},
        {"Tocar", [](TMainform &f) { f.BtnPlay->click(); }, 1, TMediaPlayer::Mode::Playing, 250, 1},
        {"Proxima", [](TMainform &f) { f.BtnNext->click(); }, 2, TMediaPlayer::Mode::Playing, 100, 2},
        {"Anterior", [](TMainform &f) { f.BtnBack->click(); }, 0, TMediaPlayer::Mode::Playing, 100, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMainform &f = createAfresh({tones().a, tones().b, tones().c});
        const int before = audio.started();
        f.BtnPlay->click();
        crossBy(150);
        c.act(f);
        EXPECT_EQ(FaixaAtual, c.entry);
        EXPECT_EQ(f.ListBox1->itemIndex(), c.entry);
        hear(100);
        EXPECT_EQ(f.MediaPlayer1.mode(), c.mode);
        EXPECT_EQ(position(), c.position);
        EXPECT_EQ(audio.started() - before, c.runs);
        f.BtnStop->click();
    }
}

// An addition, a drop or a hand-over changes what follows only when it
// changes the next entry; then the track heard plays to its end and the new
// next entry follows it in the same run.
TEST_F(GaplessTest, WhatFollowsChangesOnlyWithTheNextEntry)
{
    struct Case {
        const char *name;
        std::vector<std::string> list;
        int from;
        int next; // heard after `from`
    };
    for (const Case &c : {Case{"the next stays", {tones().a, tones().b}, 0, 1},
                          Case{"the next changes", {tones().a, tones().b}, 1, 2}}) {
        SCOPED_TRACE(c.name);
        TMainform &f = createAfresh(c.list);
        const int before = audio.started();
        f.ListBox1->select(c.from);
        f.ListBox1DblClick(&f);
        waitForLength(400);
        hear(150);
        ASSERT_TRUE(waitUntil([&] { return audio.tracks() >= 2; }, 10000)) << "the next was never readied";
        dialogs.files.push_back(tones().c);
        f.menuAdicionarClick(&f);
        hear(249);
        EXPECT_EQ(FaixaAtual, c.from) << "the track heard plays to its end";
        hear(51);
        EXPECT_EQ(FaixaAtual, c.next);
        EXPECT_EQ(f.MediaPlayer1.FileName, ListaFaixas->get(c.next));
        EXPECT_EQ(position(), 50);
        EXPECT_EQ(audio.started() - before, 1);
        f.BtnStop->click();
    }
}

// Stop, the double-click and the removal end the track heard and what was
// readied behind it.
TEST_F(GaplessTest, CommandsThatStopLetWhatFollowedGo)
{
    struct Case {
        const char *name;
        std::function<void(TMainform &)> act;
        int entry;
    };
    const std::vector<Case> cases = {
        {"Parar", [](TMainform &f) { f.BtnStop->click(); }, 0},
        {"double-click", [](TMainform &f) { f.ListBox1->select(2); f.ListBox1DblClick(&f); }, 2},
        {"removal", [this](TMainform &f) { dialogs.answers.push_back(true); f.ListBox1->select(1); f.menuRemoverClick(&f); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMainform &f = createAfresh({tones().a, tones().b, tones().c});
        f.BtnPlay->click();
        waitForLength(400);
        hear(150);
        ASSERT_TRUE(waitUntil([&] { return audio.tracks() >= 2; }, 10000)) << "the next was never readied";
        c.act(f);
        EXPECT_EQ(FaixaAtual, c.entry);
        EXPECT_LE(audio.tracks(), 1) << "what was readied went with the run";
        if (Tocando)
            f.BtnStop->click();
    }
}

TEST_F(GaplessTest, PauseJustBeforeTheJoinHoldsTheTrackAndResumingGoesOn)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    waitForLength(400);
    hear(380);
    f.BtnPause->click();
    play(500);
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(position(), 380);
    f.BtnPause->click();
    hear(70);
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(position(), 50);
    EXPECT_EQ(audio.started(), 1);
}
