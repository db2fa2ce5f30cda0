// The transport commands, the track-end monitor and removing a track. The
// window's logic runs against an output driven by a fake clock, so that ends,
// pauses and advances are exact; one test plays through the test server and
// listens to what was heard.
#include "AudioFixtures.h"
#include "DiskWatch.h"
#include "ErrorDisplay.h"
#include "FakeAudio.h"
#include "FileHelpers.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowFixture.h"

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Tone fixtures, made once for the whole suite.
struct Tones {
    // The static object in tones() keeps this directory, so the paths stay good from one test to
    // the next. A test that deletes a tone or watches the disk copies it into a ScratchDir of its
    // own, which leaves these files as they were made.
    ScratchDir dir;
    // The 400 ms tones are for tests that reach a track's end; longOne, 3000 ms, leaves room to
    // pause, stop and seek well short of it. text has the extension of an MP3 but not the
    // contents, so it exists and still does not play.
    std::string a, b, c, longOne, text;
    Tones()
    {
        // 440 and 880 Hz lie far enough apart for HeardTest to tell a from b in a recording, with
        // the 15 to 20 Hz it allows for error.
        a = makeToneMp3(dir.path(), "a.mp3", 440, 400);
        b = makeToneMp3(dir.path(), "b.mp3", 880, 400);
        c = makeToneMp3(dir.path(), "c.mp3", 660, 400);
        longOne = makeToneMp3(dir.path(), "long one.mp3", 550, 3000);
        text = dir.file("not an mp3.mp3");
        writeBytes(text, "this is text, not sound\n");
    }
};

Tones &tones()
{
    static Tones made; // made once for the whole run
    return made;
}

// The window on the fake clock.
using PlaybackTest = FakeClockWindowTest;

} // namespace

TEST_F(PlaybackTest, PlayPausePlayResumesWherePaused)
{
    // The numbers tell the outcomes apart: 600 ms heard, 600 ms paused, 300 ms heard must give
    // 900. A clock counted through the pause would give 1500, and a Play that started over would
    // give 300.
    TMainform &f = create({tones().longOne});
    f.BtnPlay->click();
    ASSERT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.ListBox1->itemIndex(), 0);
    waitForLength(3000);
    play(600);
    f.BtnPause->click();
    EXPECT_EQ(f.MediaPlayer1.Position(), 600);
    play(600);
    EXPECT_EQ(f.MediaPlayer1.Position(), 600) << "a paused track holds its position";
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.ProgressBar1->value(), 600) << "the bar stays at the paused position";
    EXPECT_EQ(f.ProgressBar1->maximum(), 3000);

    f.BtnPlay->click();
    play(300);
    EXPECT_EQ(f.MediaPlayer1.Position(), 900);
    EXPECT_EQ(f.ProgressBar1->value(), 900);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, StopThenPlayStartsAgainFromTheBeginning)
{
    // Stop differs from Pause in what the next Play does: both keep the position reached, but
    // after Stop the track begins again at 0.
    TMainform &f = create({tones().longOne});
    f.BtnPlay->click();
    waitForLength(3000);
    play(800);
    f.BtnStop->click();
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Stopped) << "the file stays open";
    EXPECT_EQ(f.MediaPlayer1.Position(), 800);
    EXPECT_EQ(f.ProgressBar1->value(), 800);
    EXPECT_EQ(f.ProgressBar1->maximum(), 3000);
    // The clock goes on for 700 ms after Stop. The bar must still read 800 out of 3000, so what
    // was reached stays in view until the next Play.
    play(700);
    EXPECT_EQ(f.ProgressBar1->value(), 800) << "no ticks after Stop";
    EXPECT_EQ(f.ProgressBar1->maximum(), 3000);

    f.BtnStop->click(); // a second Stop does nothing
    EXPECT_TRUE(dialogs.shown.empty());

    f.BtnPlay->click();
    EXPECT_EQ(position(), 0);
    EXPECT_TRUE(Tocando);
    play(100);
    EXPECT_EQ(f.MediaPlayer1.Position(), 100);
}

TEST_F(PlaybackTest, NextAndPreviousWrapAroundAndSelectTheRow)
{
    TMainform &f = create({tones().a, tones().b, tones().c});
    struct Step {
        QAbstractButton *button;
        int expected;
    };
    // Traced from row 0 of three: back wraps to 2, next wraps to 0, then 1, 2, 0 again, and back
    // to 2. The first click comes with nothing playing, so the step also has to start playback by
    // itself.
    const Step steps[] = {{f.BtnBack, 2}, {f.BtnNext, 0}, {f.BtnNext, 1}, {f.BtnNext, 2}, {f.BtnNext, 0}, {f.BtnBack, 2}};
    for (const Step &s : steps) {
        s.button->click();
        EXPECT_EQ(FaixaAtual, s.expected);
        EXPECT_EQ(f.ListBox1->itemIndex(), s.expected);
        EXPECT_TRUE(Tocando);
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    }
    // Next from the stopped state plays too.
    f.BtnStop->click();
    f.BtnNext->click();
    // The last step left the index at 2, so this Next wraps to 0.
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, StepsOtherThanOneTrackDoNothing)
{
    TMainform &f = create({tones().longOne, tones().a});
    f.BtnPlay->click();
    // Only +1 and -1 change the track. For other values the index, the flag and the player's mode
    // must all stay as they were, so a playing track is not stopped either.
    for (int d : {0, 2, -2}) {
        f.MudaFaixa(d);
        EXPECT_EQ(FaixaAtual, 0);
        EXPECT_TRUE(Tocando);
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    }
}

TEST_F(PlaybackTest, EmptyListGivesTheIndexErrors)
{
    // With no rows the index still moves before the error comes: Next from 0 wraps back to 0, Back
    // goes to the last row, which in an empty list is -1, and Next from -1 gives 0. Each message
    // names the index that was tried, hence 0, -1, 0 and then 0 for Play.
    TMainform &f = create({});
    f.BtnNext->click();
    EXPECT_EQ(FaixaAtual, 0);
    f.BtnBack->click();
    EXPECT_EQ(FaixaAtual, -1);
    f.BtnNext->click();
    EXPECT_EQ(FaixaAtual, 0);
    f.BtnPlay->click();
    EXPECT_EQ(dialogs.errors(), (std::vector<std::string>{"List index out of bounds (0)", "List index out of bounds (-1)",
                                                          "List index out of bounds (0)", "List index out of bounds (0)"}));
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());

    // The double-click with no selected row.
    QTest::mouseDClick(f.ListBox1->viewport(), Qt::LeftButton, {}, {5, 5});
    // The double-click takes the list's selected row as the current one, and with no selection
    // that is -1, which the error then names.
    EXPECT_EQ(FaixaAtual, -1);
    EXPECT_EQ(dialogs.errors().back(), "List index out of bounds (-1)");

    // Once the list has a row, Next plays the first one.
    dialogs.files = {tones().a};
    // The names put in dialogs.files stand for what the user would pick, so they must be set
    // before the command runs.
    f.menuAdicionarClick(&f);
    f.BtnNext->click();
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_TRUE(Tocando);
}

TEST_F(PlaybackTest, PauseWithNoFileOpenIsAnError)
{
    TMainform &f = create({tones().a});
    f.BtnPause->click();
    // The list does have a row, so this error comes from the player, which has opened nothing yet,
    // and not from the list.
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"No MCI device open."});
}

TEST_F(PlaybackTest, DoubleClickStopsThePlayingTrackAndPlaysTheRowFromItsStart)
{
    // Both rows hold the same file, so its name cannot show which one plays. The index, the
    // position back at 0 and the count of running streams show it instead.
    TMainform &f = create({tones().longOne, tones().longOne});
    f.BtnPlay->click();
    play(700);
    f.ListBox1->select(1);
    QTest::mouseDClick(f.ListBox1->viewport(), Qt::LeftButton, {}, f.ListBox1->visualRect(f.ListBox1->model()->index(1, 0)).center());
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(position(), 0);
    EXPECT_EQ(audio.running(), 1) << "the first track's stream was let go";
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, FilesThatDoNotPlayAreReportedOnceAndNothingStarts)
{
    const std::string missing = tones().dir.file("missing.mp3");
    // Opening a pipe for reading normally blocks until something opens it for writing. It
    // therefore has to be refused as not a regular file, or the open would hang.
    const std::string pipe = tones().dir.file("pipe.mp3");
    ::mkfifo(pipe.c_str(), 0600);
    const std::string q = "\"";
    TMainform &f = create({missing, pipe, tones().text});
    const std::string expected[] = {"Cannot open " + q + missing + q + ": No such file or directory.",
                                    "Cannot open " + q + pipe + q + ": Not a regular file.",
                                    "Cannot play " + q + tones().text + q + ": not an MP3 file, or no audio in it."};
    for (int row : {0, 1, 2}) {
        SCOPED_TRACE(row);
        // Cleared for each row, so that the comparison below holds exactly the one message this
        // row gives.
        dialogs.shown.clear();
        FaixaAtual = row;
        f.BtnPlay->click();
        // An open that fails at once fails the command; a file found unplayable
        // later ends the start at the next tick the same way.
        tick();
        // The second tick shows that a failure already reported is not reported again.
        tick();
        EXPECT_EQ(dialogs.errors(), std::vector<std::string>{expected[row]});
        EXPECT_FALSE(Tocando);
        EXPECT_FALSE(f.Timer1->isActive());
        EXPECT_EQ(f.ListBox1->itemIndex(), row) << "the row is selected before the open";
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::NotOpen);
    }
    ::unlink(pipe.c_str());
}

TEST_F(PlaybackTest, TheEndOfATrackStartsTheNextAndTheLastWrapsToTheFirst)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    waitForLength(400);
    // 399 ms and then 1 ms meet the 400 ms end exactly, so the next track is found at position 0
    // with nothing of it heard yet.
    play(399);
    EXPECT_EQ(FaixaAtual, 0) << "one millisecond short of the end";
    play(1);
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    EXPECT_EQ(position(), 0);
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().b);
    play(400);
    EXPECT_EQ(FaixaAtual, 0) << "the first follows the last";
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().a);
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, AListOfOneTrackPlaysItOverAndOver)
{
    TMainform &f = create({tones().a});
    f.BtnPlay->click();
    waitForLength(400);
    for (int round = 0; round < 3; ++round) {
        play(400);
        EXPECT_EQ(FaixaAtual, 0);
        EXPECT_EQ(position(), 0) << round;
        EXPECT_EQ(audio.started(), 1) << "the track follows itself in the same run";
    }
    EXPECT_TRUE(Tocando);
    tick();
    EXPECT_EQ(f.ProgressBar1->maximum(), 400);
}

TEST_F(PlaybackTest, TracksShorterThanAMillisecondEndAndTheAdvanceGoesOn)
{
    ScratchDir dir;
    // At 44.1 kHz a millisecond is about 44 samples. The first three tracks add up to 31 samples
    // and fit inside one; all four make 76, less than two milliseconds.
    const std::vector<int> lengths = {0, 1, 30, 45}; // samples at 44.1 kHz
    std::vector<std::string> list;
    for (int samples : lengths)
        list.push_back(makeShortMp3(dir.path(), std::to_string(samples) + ".mp3", samples));
    list.push_back(tones().a);
    TMainform &f = create(list);
    f.BtnPlay->click();
    // Each follows the one before in the same run: a millisecond of sound
    // passes over several of them.
    for (size_t i = 0; i < lengths.size() && FaixaAtual != 4; ++i) {
        // The loop leaves once row 4 is reached, because that track lasts 400 ms: another
        // millisecond would not move the index on, and the check that it grew would fail.
        const int before = FaixaAtual;
        play(1);
        EXPECT_GT(FaixaAtual, before);
        EXPECT_EQ(dialogs.errors(), std::vector<std::string>{});
    }
    EXPECT_EQ(FaixaAtual, 4) << "on to the next entry";
    EXPECT_EQ(f.MediaPlayer1.FileName, tones().a);
    EXPECT_TRUE(Tocando);
}

TEST_F(PlaybackTest, NoCommandNorTheAdvanceTouchesTheDiskOnTheWindowsThread)
{
    ScratchDir dir;
    const std::string a = dir.file("a.mp3"), b = dir.file("b.mp3"), missing = dir.file("missing.mp3");
    // The watch goes by directory, so the tracks are copied into one that only this test uses.
    writeBytes(a, readBytes(tones().a));
    writeBytes(b, readBytes(tones().b));
    TMainform &f = create({a, missing, b});
    // Started after the copies are written and the window is made, so that the test's own file
    // work on this thread is not counted.
    DiskWatch disk(dir.path() + "/"); // a disk that may take seconds to answer
    f.BtnPlay->click();
    FakeAudio::settle(f.MediaPlayer1);
    f.BtnNext->click(); // onto the missing file: its box comes with the open's answer
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 10000));
    f.ListBox1->select(2);
    emit f.ListBox1->dblClick();
    play(400); // the advance wraps to a
    play(400); // and passes over the missing file to b
    tick();
    EXPECT_EQ(FaixaAtual, 2);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    // Shows that the watch did see the files being opened. Without it, the zero expected below
    // would also pass if nothing had been recorded at all.
    EXPECT_GT(disk.calls(), 0);
    EXPECT_EQ(disk.callsFrom(std::this_thread::get_id()), 0) << "the window's thread opened or looked up a file";
}

TEST_F(PlaybackTest, APausedTrackNeverAdvances)
{
    // Paused at the start, ten and one millisecond before the end, and with ticks in between.
    for (long at : {0L, 390L, 399L}) {
        SCOPED_TRACE(at);
        TMainform &f = create({tones().a, tones().b});
        // The index outlives the window, and the round before ended on row 1, so it is put back
        // before Play.
        FaixaAtual = 0;
        f.BtnPlay->click();
        waitForLength(400);
        play(at);
        f.BtnPause->click();
        // Three times 500 ms is far more than what is left of a 400 ms track, so a pause that let
        // time count would show as an advance.
        for (int i = 0; i < 3; ++i)
            play(500);
        EXPECT_EQ(FaixaAtual, 0);
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
        EXPECT_EQ(f.MediaPlayer1.Position(), at);
        EXPECT_EQ(f.ProgressBar1->value(), at);

        f.BtnPause->click(); // the toggle: on again, and the end follows
        // Plays just what was left: 400, 10 or 1 ms. If the pause had lost or gained time, the end
        // would not fall here.
        play(400 - at);
        EXPECT_EQ(FaixaAtual, 1);
        f.BtnStop->click();
        form.reset();
        // The flag is global like the index, so it is cleared along with the window for the next
        // round to start as stopped.
        Tocando = false;
    }
}

// A press on the progress bar moves the track heard to the time under the
// pointer, playing or paused, and the bar shows it at once; stopped, a press
// does nothing.
TEST_F(PlaybackTest, APressOnTheProgressBarMovesInTheTrack)
{
    TMainform &f = create({tones().longOne});
    f.BtnPlay->click();
    waitForLength(3000);
    play(500);
    // Clicks at x, halfway down the bar, and returns the time that x stands for, not the one the
    // player reports. The division drops fractions: on a bar 400 pixels wide, x = 200 gives 1500
    // of the 3000 ms.
    auto press = [&](int x) {
        QTest::mouseClick(f.ProgressBar1, Qt::LeftButton, {}, QPoint(x, f.ProgressBar1->height() / 2));
        return long(3000L * x / f.ProgressBar1->width());
    };
    long at = press(f.ProgressBar1->width() / 2);
    EXPECT_EQ(position(), at);
    EXPECT_EQ(f.ProgressBar1->value(), at);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    f.BtnPause->click();
    at = press(f.ProgressBar1->width() / 5);
    EXPECT_EQ(position(), at);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    f.BtnStop->click();
    // The returned time is ignored on purpose. `at` still holds the press at one fifth, about 600
    // ms, and the position must stay there instead of going to about 2400.
    press(f.ProgressBar1->width() * 4 / 5);
    EXPECT_EQ(position(), at) << "stopped: nothing moves";
    EXPECT_EQ(f.ProgressBar1->value(), at);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, APauseTheOutputPlaysPastStillHoldsTheTrack)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    waitForLength(400);
    // Ten milliseconds before the end, so the 5 ms played past the pause stay inside this track.
    // The position must still read 390, not 395.
    play(390);
    f.BtnPause->click();
    FakeAudio::settle(f.MediaPlayer1);
    audio.playThroughPause(5); // the output plays on for a moment before the pause reaches it
    tick();
    tick();
    EXPECT_EQ(FaixaAtual, 0) << "a paused track never advances";
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    EXPECT_EQ(f.MediaPlayer1.Position(), 390) << "held where Pause was pressed";

    f.BtnPause->click(); // on again, and on into the next track
    // 390 + 15 = 405, which is past the 400 ms end, so the sound crosses into the next track.
    hear(15);
    EXPECT_EQ(FaixaAtual, 1);
}

TEST_F(PlaybackTest, TheAdvancePassesOverEntriesThatDoNotPlayAndShowsEachErrorOnce)
{
    const std::string missing = tones().dir.file("gone.mp3");
    TMainform &f = create({tones().a, missing, tones().text, tones().b});
    f.BtnPlay->click();
    // The advance goes from row 0 over 1 and 2 to 3. A missing file gets no box here, though it
    // does when the user's own command lands on it; a file that exists but does not play gets one
    // either way.
    play(400);
    tick(); // the missing file is found out: on to the next, silently
    tick(); // the unplayable file is found out: on to the next
    EXPECT_EQ(FaixaAtual, 3);
    EXPECT_EQ(f.ListBox1->itemIndex(), 3);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing) << "the error does not hold up the next track";
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"Cannot play \"" + tones().text +
                                                         "\": not an MP3 file, or no audio in it."})
        << "the missing file is passed over silently";
    play(400);
    EXPECT_EQ(FaixaAtual, 0) << "wrapped to the first";
    tick();
    tick();
    EXPECT_EQ(dialogs.errors().size(), 1u) << "shown once";
}

TEST_F(PlaybackTest, WhenNothingPlaysAnyMoreTheAdvanceStopsWithOneMessage)
{
    ScratchDir dir;
    const std::string doomed = dir.file("doomed.mp3");
    writeBytes(doomed, readBytes(tones().a));
    TMainform &f = create({doomed, tones().text});
    f.BtnPlay->click();
    // The file has to be open before it is unlinked. An open file can still be read after its name
    // is gone, so the first pass plays to its end and only the advance finds it missing.
    FakeAudio::settle(f.MediaPlayer1); // opened
    ::unlink(doomed.c_str());
    play(400);
    for (int i = 0; i < 4; ++i)
        tick();
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(dialogs.errors().size(), 1u) << "one message, not one per tick";
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::NotOpen);
    // Only the first Play started a run of sound; the search for a next track started none.
    EXPECT_EQ(audio.started(), 1);

    // Every command works from here.
    writeBytes(doomed, readBytes(tones().a));
    FaixaAtual = 0;
    f.BtnPlay->click();
    EXPECT_TRUE(Tocando);
    f.BtnStop->click();
    EXPECT_FALSE(Tocando);
}

TEST_F(PlaybackTest, ALostServerStopsPlaybackWithOneMessageAndPlayStartsAgain)
{
    TMainform &f = create({tones().longOne});
    f.BtnPlay->click();
    waitForLength(3000);
    play(600);
    audio.failRunning("The connection to the sound server was lost");
    // A lost server does two things: the running stream fails, and new ones are refused. Only the
    // first may be shown now; the refusal must wait until the user presses Play again.
    audio.refuseStreams("Cannot connect to the sound server: Connection refused");
    play(600);
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"The connection to the sound server was lost."});
    EXPECT_EQ(f.ProgressBar1->value(), 600) << "the bar stays where the sound stopped";

    // Still no server: Play says so, once, at the next tick.
    f.BtnPlay->click();
    tick();
    tick();
    // An assertion that ends the test, because the next line reads the second element, which must
    // exist.
    ASSERT_EQ(dialogs.errors().size(), 2u);
    EXPECT_EQ(dialogs.errors()[1], "Cannot connect to the sound server: Connection refused.");
    EXPECT_FALSE(Tocando);

    // The server is back: Play works without restarting the program.
    audio.refuseStreams("");
    f.BtnPlay->click();
    play(100);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    // Counted from the start of the track: after the loss Play begins again and does not resume at
    // 600.
    EXPECT_EQ(f.MediaPlayer1.Position(), 100);
    EXPECT_EQ(dialogs.errors().size(), 2u);
}

TEST_F(PlaybackTest, NoOutputDeviceIsSaidOnceAndStopsPlayback)
{
    TMainform &f = create({tones().a, tones().b});
    audio.refuseStreams("There is no sound output device");
    f.BtnPlay->click();
    tick();
    tick();
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"There is no sound output device."});
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());
    // The output failed, not the track, so the advance must not move on to the second entry as it
    // would for a file that does not play.
    EXPECT_EQ(FaixaAtual, 0);
}

TEST_F(PlaybackTest, RemovingATrackAsksStopsAndMovesTheCurrentIndexBack)
{
    std::vector<std::string> eight(8, tones().longOne);
    TMainform &f = create(eight);
    // Answering No changes nothing.
    f.ListBox1->select(7);
    // The fake dialogs take their answer from here, so it is queued before the command that asks.
    dialogs.answers = {false};
    f.menuRemover->trigger();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text, "Remover faixa long one.mp3?");
    EXPECT_EQ(dialogs.shown[0].caption, "Corvanta");
    EXPECT_EQ(ListaFaixas->count(), 8);
    EXPECT_EQ(f.ListBox1->itemIndex(), 7);

    // Yes, with another track playing: it stops, and the index moves back by one.
    FaixaAtual = 3;
    f.BtnPlay->click();
    f.ListBox1->select(7);
    dialogs.answers = {true};
    f.menuRemover->trigger();
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(ListaFaixas->count(), 7);
    EXPECT_EQ(f.ListBox1->count(), 7);
    // From 3 to 2, although the removed row 7 lay after the current one: the index moves back
    // wherever the removed row was.
    EXPECT_EQ(FaixaAtual, 2);
    EXPECT_EQ(f.ListBox1->itemIndex(), -1);

    // Removing row 0 moves it back too.
    f.ListBox1->select(0);
    dialogs.answers = {true};
    f.menuRemover->trigger();
    EXPECT_EQ(FaixaAtual, 1);

    // A second removal without a new selection: the index error, no question.
    const size_t before = dialogs.shown.size();
    f.menuRemover->trigger();
    ASSERT_EQ(dialogs.shown.size(), before + 1);
    EXPECT_EQ(dialogs.shown.back().text, "List index out of bounds (-1)");
    EXPECT_EQ(ListaFaixas->count(), 6);
}

TEST_F(PlaybackTest, RemovingTheLastTrackLeavesBothListsEmpty)
{
    TMainform &f = create({tones().a});
    f.ListBox1->select(0);
    dialogs.answers = {true};
    f.menuRemover->trigger();
    EXPECT_EQ(ListaFaixas->count(), 0);
    EXPECT_EQ(f.ListBox1->count(), 0);
    // The index was already 0 and stays there; it does not go on to -1.
    EXPECT_EQ(FaixaAtual, 0);
}

// ---- Through the test server: what is heard ---------------------------------------

class HeardTest : public WindowTest {
protected:
    // GTEST_SKIP returns from here at once, so without a server the window is not set up and the
    // test body does not run.
    void SetUp() override
    {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        WindowTest::SetUp();
    }
};

TEST_F(HeardTest, TheEndOfATrackStartsTheNextAndTheLastWrapsToTheFirst)
{
    // Made before the window, so that the start of the first track is recorded too.
    MonitorRecorder recorder;
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    auto reached = [&](int index) {
        return waitUntil([&] { return FaixaAtual == index && f.MediaPlayer1.mode() == TMediaPlayer::Mode::Playing; }, 20000);
    };
    ASSERT_TRUE(reached(1)) << "the second track did not follow";
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    ASSERT_TRUE(reached(0)) << "the first track did not follow the last";
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    // Lets at least 300 ms of the repeated first track play before Stop, so that the 0.2 s
    // stretches measured below fit inside it.
    EXPECT_TRUE(waitUntil([&] { return f.MediaPlayer1.Position() >= 300; }, 20000));
    f.BtnStop->click();
    EXPECT_TRUE(dialogs.shown.empty());

    // What was heard: a 440 Hz stretch, then 880 Hz, then 440 Hz again.
    const std::vector<int16_t> heard = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    // Two channels are interleaved, so a frame is two samples. Two whole tracks and 300 ms of the
    // third make about 1.1 s, which is over the one second asked for here.
    const size_t frames = heard.size() / 2;
    ASSERT_GT(frames, static_cast<size_t>(MonitorRecorder::kRate)) << "too little was heard";
    // Measures 0.2 s from the given time. Multiplying by two after rounding to whole frames keeps
    // the channels in step. The caller must see that the stretch lies within the recording, since
    // nothing here checks it.
    auto toneAt = [&](double fromSeconds) {
        const size_t from = static_cast<size_t>(fromSeconds * MonitorRecorder::kRate) * 2;
        const size_t count = static_cast<size_t>(0.2 * MonitorRecorder::kRate) * 2;
        return dominantFrequency({heard.begin() + static_cast<long>(from), heard.begin() + static_cast<long>(from + count)},
                                 2, MonitorRecorder::kRate);
    };
    EXPECT_NEAR(toneAt(0.1), 440, 15);
    // Find the 880 Hz part, and the 440 Hz one after it.
    bool heardSecond = false, heardFirstAgain = false;
    // Starts at 0.5 s, already inside the second tone, which runs from about 0.4 to 0.8 s. Steps
    // of 0.05 s put several stretches wholly inside each tone, and the condition keeps the last
    // one within the recording.
    for (double t = 0.5; t + 0.2 < static_cast<double>(frames) / MonitorRecorder::kRate; t += 0.05) {
        double hz = toneAt(t);
        // The order matters: 440 Hz counts as the first track heard again only once 880 Hz has
        // been found. Stretches that straddle a join may match neither and are passed over.
        if (!heardSecond && std::abs(hz - 880) < 20)
            heardSecond = true;
        else if (heardSecond && std::abs(hz - 440) < 15)
            heardFirstAgain = true;
    }
    EXPECT_TRUE(heardSecond);
    EXPECT_TRUE(heardFirstAgain);
}
