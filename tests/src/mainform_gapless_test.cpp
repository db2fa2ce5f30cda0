// The advance without a gap, on the fake clock: near a track's end the entry
// the advance will open is readied behind it and heard from its last sample
// on, while the window's own steps still run at the tick that sees the end.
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
    std::string a, b, c, text, missing;
    Tones()
    {
        a = makeToneMp3(dir.path(), "a.mp3", 440, 400);
        b = makeToneMp3(dir.path(), "b.mp3", 880, 400);
        c = makeToneMp3(dir.path(), "c.mp3", 660, 400);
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
    // Plays 200 ms of the 400 ms track, whose tick readies the next entry.
    void playToTheJoin()
    {
        waitForLength(400);
        play(200);
    }
    bool nextJoined() { return waitUntil([&] { return audio.joined() == 1; }, 10000); }
    // A window of its own for each case of a table.
    TMainform &createAfresh(const std::vector<std::string> &tracks)
    {
        form.reset();
        dialogs.shown.clear();
        Tocando = false;
        FaixaAtual = 0;
        return create(tracks);
    }
};

} // namespace

TEST_F(GaplessTest, TheNextIsHeardFromTheLastSampleAndTheAdvanceTakesItOverAtTheTickThatSeesTheEnd)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    playToTheJoin();
    ASSERT_TRUE(nextJoined());
    EXPECT_EQ(FaixaAtual, 0) << "readying the next changes nothing in the window";
    EXPECT_EQ(f.ListBox1->itemIndex(), 0);
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().a);
    play(199);
    EXPECT_EQ(FaixaAtual, 0) << "one millisecond short of the end";
    play(51); // the end, and 50 ms of the next heard before the tick
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().b);
    EXPECT_EQ(position(), 50) << "counted from its first sample heard";
    EXPECT_EQ(f.MediaPlayer1.Length(), 400);
    EXPECT_EQ(audio.started(), 1) << "heard in the same run: no new stream, no gap";
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_TRUE(dialogs.shown.empty());
}

// The entry readied is the one the advance opens: the first after the last,
// and the track itself in a list of one.
TEST_F(GaplessTest, TheFirstFollowsTheLastAndALoneTrackFollowsItself)
{
    struct Case {
        std::vector<std::string> list;
        int from, next;
    };
    for (const Case &c : {Case{{tones().a, tones().b}, 1, 0}, Case{{tones().a}, 0, 0}}) {
        SCOPED_TRACE(c.list.size());
        TMainform &f = createAfresh(c.list);
        const int before = audio.started();
        f.ListBox1->select(c.from);
        f.ListBox1DblClick(&f);
        playToTheJoin();
        ASSERT_TRUE(nextJoined());
        play(250);
        EXPECT_EQ(FaixaAtual, c.next);
        EXPECT_EQ(f.MediaPlayer1.FileName, c.list[size_t(c.next)]);
        EXPECT_EQ(position(), 50);
        EXPECT_EQ(audio.started() - before, 1) << "the command's stream only: the advance adds none";
        f.BtnStop->click();
    }
}

// A next entry that does not play is not readied: the advance meets it as
// before, passing over a missing file silently and saying once why another
// does not play.
TEST_F(GaplessTest, AnEntryThatDoesNotPlayIsPassedOverAsWithoutTheJoin)
{
    struct Case {
        std::string entry;
        size_t boxes;
    };
    for (const Case &c : {Case{tones().missing, 0}, Case{tones().text, 1}}) {
        SCOPED_TRACE(c.entry);
        TMainform &f = createAfresh({tones().a, c.entry, tones().b});
        f.BtnPlay->click();
        playToTheJoin();
        EXPECT_EQ(audio.joined(), 0);
        play(200);
        ASSERT_TRUE(waitUntil([&] { return FaixaAtual == 2; }, 10000));
        EXPECT_EQ(f.MediaPlayer1.FileName, tones().b);
        EXPECT_EQ(dialogs.errors().size(), c.boxes);
        EXPECT_TRUE(Tocando);
        f.BtnStop->click();
    }
}

// Whatever changes what comes next, or stops the sound, lets the readied entry
// go at once: nothing of it is heard afterwards.
TEST_F(GaplessTest, EachCommandThatChangesWhatFollowsDropsTheReadiedEntry)
{
    struct Case {
        const char *name;
        std::function<void(TMainform &)> act;
    };
    const std::vector<Case> cases = {
        {"Parar", [](TMainform &f) { f.BtnStop->click(); }},
        {"Proxima", [](TMainform &f) { f.BtnNext->click(); }},
        {"Anterior", [](TMainform &f) { f.BtnBack->click(); }},
        {"double-click", [](TMainform &f) { f.ListBox1->select(2); f.ListBox1DblClick(&f); }},
        {"removal", [this](TMainform &f) { dialogs.answers.push_back(true); f.ListBox1->select(1); f.menuRemoverClick(&f); }},
        {"addition", [this](TMainform &f) { dialogs.files.push_back(tones().c); f.menuAdicionarClick(&f); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TMainform &f = createAfresh({tones().a, tones().b, tones().c});
        f.BtnPlay->click();
        playToTheJoin();
        ASSERT_TRUE(nextJoined());
        c.act(f);
        EXPECT_EQ(audio.joined(), 0);
        if (Tocando)
            f.BtnStop->click();
    }
}

TEST_F(GaplessTest, PauseAtTheJoinHoldsBothAndResumingGoesOn)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    playToTheJoin();
    ASSERT_TRUE(nextJoined());
    f.BtnPause->click();
    play(500);
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(position(), 200);
    f.BtnPause->click();
    play(250);
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(position(), 50);
    EXPECT_EQ(audio.started(), 1);
}
