// Failures of tracks reach the user once each, whatever else happens meanwhile:
// while one error box is open the ticks go on playing the list, and a track
// the user skips or stops before a tick has seen it still says why it failed.
#include "AudioFixtures.h"
#include "FakeAudio.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowFixture.h"

#include <QCoreApplication>
#include <functional>
#include <gtest/gtest.h>

namespace {

struct Fixtures {
    ScratchDir dir;
    std::string a, b, bad1, bad2;
    Fixtures()
    {
        a = makeToneMp3(dir.path(), "a.mp3", 440, 400);
        b = makeToneMp3(dir.path(), "b.mp3", 880, 400);
        bad1 = dir.file("bad1.mp3");
        bad2 = dir.file("bad2.mp3");
        writeBytes(bad1, "text renamed to look like sound\n");
        writeBytes(bad2, "more text\n");
    }
};

Fixtures &files()
{
    static Fixtures made; // made once for the whole run
    return made;
}

std::string unplayable(const std::string &path)
{
    return "Cannot play \"" + path + "\": not an MP3 file, or no audio in it.";
}

// The window with boxes that stay open until the test lets them close, and
// the real timer ticking.
class TicksUnderABox : public FakeClockWindowTest {
protected:
    ModalDialogs modal;
    // Waits, with the event loop (and so the timer) running, until `row` plays.
    bool playing(int row)
    {
        return waitUntil(
            [&] {
                return FaixaAtual == row && form->MediaPlayer1.mode() == TMediaPlayer::Mode::Playing &&
                       FakeAudio::settle(form->MediaPlayer1);
            },
            20000);
    }
};

} // namespace

TEST_F(TicksUnderABox, TheListPlaysOnWhileTheTicksOwnErrorBoxIsOpen)
{
    TMainform &f = create({files().a, files().bad1, files().b, files().bad2});
    bool roundTheList = false;
    modal.whileOpen = [&] {
        if (modal.errors().size() != 1)
            return; // only the first box is held open
        // b plays; at its end bad2 is passed over and the advance wraps to a,
        // whose end passes over bad1 again and starts b.
        ASSERT_TRUE(playing(2));
        audio.advance(400);
        ASSERT_TRUE(playing(0)) << "the next track starts while the box is open";
        audio.advance(400);
        ASSERT_TRUE(playing(2));
        roundTheList = true;
    };
    f.BtnPlay->click();
    ASSERT_TRUE(playing(0));
    audio.advance(400);
    ASSERT_TRUE(waitUntil([&] { return roundTheList && modal.depth == 0; }, 60000));
    EXPECT_EQ(modal.errors(), (std::vector<std::string>{unplayable(files().bad1), unplayable(files().bad2),
                                                        unplayable(files().bad1)}))
        << "each failure once, in order";
    EXPECT_EQ(modal.deepest, 1) << "one box at a time";
    EXPECT_TRUE(Tocando);
}

namespace {

struct Interruption {
    const char *name;
    std::function<void(TMainform &)> act;
    int playingAfter; // the row that plays afterwards, -1 for none
    friend void PrintTo(const Interruption &i, std::ostream *os) { *os << i.name; }
};

class ActingBeforeTheTick : public FakeClockWindowTest, public ::testing::WithParamInterface<Interruption> {};

} // namespace

TEST_P(ActingBeforeTheTick, StillShowsTheFailureOnce)
{
    TMainform &f = create({files().bad1, files().a, files().b});
    FaixaAtual = 0;
    f.BtnPlay->click();
    GetParam().act(f); // before any tick, maybe before the file is found unplayable
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 20000));
    FakeAudio::settle(f.MediaPlayer1);
    QCoreApplication::processEvents();
    tick();
    tick();
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{unplayable(files().bad1)});
    if (GetParam().playingAfter >= 0) {
        EXPECT_EQ(FaixaAtual, GetParam().playingAfter);
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing) << "the failure stops nothing else";
        EXPECT_TRUE(Tocando);
    } else {
        EXPECT_FALSE(Tocando);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ActingBeforeTheTick,
    ::testing::Values(Interruption{"next", [](TMainform &f) { f.BtnNext->click(); }, 1},
                      Interruption{"stop", [](TMainform &f) { f.BtnStop->click(); }, -1},
                      Interruption{"double_click_another_row",
                                   [](TMainform &f) {
                                       f.ListBox1->select(2);
                                       emit f.ListBox1->dblClick();
                                   },
                                   2}),
    [](const auto &info) { return std::string(info.param.name); });
