// The transport commands, the track-end monitor and removing a track, with real
// sound through the test server.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The window's playlist file, Lista.txt, lies in the folder of the test program, so tests write
// and remove it there.
std::string besideExecutable(const std::string &name) { return FileHelpers::executableDirectory() + name; }

// Tone fixtures, made once for the whole suite.
struct Tones {
    // Declared before the paths because the constructor writes its files into this folder.
    ScratchDir dir;
    std::string a, b, c, longOne, text;
    Tones()
    {
        a = makeToneMp3(dir.path(), "a.mp3", 440, 400);
        b = makeToneMp3(dir.path(), "b.mp3", 880, 400);
        c = makeToneMp3(dir.path(), "c.mp3", 660, 400);
        longOne = makeToneMp3(dir.path(), "long one.mp3", 550, 3000);
        // Has the right extension but no sound in it, so it fails when opened and not because of
        // its name or absence.
        text = dir.file("not an mp3.mp3");
        writeBytes(text, "this is text, not sound\n");
    }
};

// Built on the first call. Calls come from test bodies alone, so a run skipped for want of a sound
// server generates no tones.
Tones &tones()
{
    static Tones *made = new Tones; // kept for the whole run
    return *made;
}

// Runs the real window against the test sound server. Tests press its buttons and then read the
// globals Tocando and FaixaAtual, the player and the list box, which have to agree.
class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs, with no form to
        // release.
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        ::unlink(besideExecutable("Lista.txt").c_str());
        Tocando = false;
        FaixaAtual = 0;
    }
    void TearDown() override
    {
        // The form goes before the list file is removed, so nothing it may write while closing is
        // left for the next test.
        form.reset();
        ::unlink(besideExecutable("Lista.txt").c_str());
    }
    // Writes the playlist, one path per line with CR LF endings, and then builds the window. The
    // file must be there before the constructor runs, since nothing afterwards tells the form to
    // load it.
    TMainform &create(const std::vector<std::string> &tracks)
    {
        std::string list;
        for (const auto &t : tracks)
            list += t + "\r\n";
        writeBytes(besideExecutable("Lista.txt"), list);
        form = std::make_unique<TMainform>();
        form->show();
        return *form;
    }
    // Waits until the current track has ended and the monitor has moved on.
    bool waitForTrack(int index, int timeoutMs = 4000)
    {
        // The index alone is not enough, because it can change before the track is open; the
        // player must also be playing. If the index already matches and sound is playing this
        // returns at once, so waiting for track 0 proves an advance only after another track was
        // seen.
        return waitUntil([&] { return FaixaAtual == index && form->MediaPlayer1.mode() == TMediaPlayer::Mode::Playing; },
                         timeoutMs);
    }

    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(PlaybackTest, PlayPausePlayResumesWherePaused)
{
    TMainform &f = create({tones().longOne});
    f.BtnPlay->click();
    ASSERT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.ListBox1->itemIndex(), 0);
    QTest::qWait(600);
    f.BtnPause->click();
    const long paused = f.MediaPlayer1.Position();
    // Well under the 600 ms waited, to leave room for a slow start of the sound.
    EXPECT_GT(paused, 200);
    QTest::qWait(600);
    EXPECT_EQ(f.MediaPlayer1.Position(), paused) << "a paused track holds its position";
    // Paused still counts as playing for the flag and the timer; Stop is what clears both.
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    EXPECT_EQ(f.ProgressBar1->value(), paused) << "the bar stays at the paused position";

    f.BtnPlay->click();
    QTest::qWait(300);
    // Greater than the paused position: Play continued the track and did not rewind it.
    EXPECT_GT(f.MediaPlayer1.Position(), paused);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, StopThenPlayStartsAgainFromTheBeginning)
{
    TMainform &f = create({tones().longOne});
    f.BtnPlay->click();
    QTest::qWait(800);
    f.BtnStop->click();
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Stopped) << "the file stays open";
    // Taken after Stop, so any later change must come from a tick that should no longer happen.
    const int barValue = f.ProgressBar1->value(), barMax = f.ProgressBar1->maximum();
    EXPECT_EQ(barMax, f.MediaPlayer1.Length());
    QTest::qWait(700);
    EXPECT_EQ(f.ProgressBar1->value(), barValue) << "no ticks after Stop";
    EXPECT_EQ(f.ProgressBar1->maximum(), barMax);

    f.BtnStop->click(); // a second Stop does nothing
    EXPECT_TRUE(dialogs.shown.empty());

    f.BtnPlay->click();
    // About 800 ms had been played before Stop, so a position under 300 shows a fresh start and
    // not a resume.
    EXPECT_LT(f.MediaPlayer1.Position(), 300);
    EXPECT_TRUE(Tocando);
}

TEST_F(PlaybackTest, NextAndPreviousWrapAroundAndSelectTheRow)
{
    TMainform &f = create({tones().a, tones().b, tones().c});
    struct Step {
        QAbstractButton *button;
        int expected;
    };
    // Three tracks, starting from index 0 with nothing played yet. Back wraps from 0 to 2, Next
    // wraps from 2 to 0, and the last Back wraps once more.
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
    // The steps above ended on 2, so Next wraps to 0 even out of the stopped state.
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, StepsOtherThanOneTrackDoNothing)
{
    TMainform &f = create({tones().longOne, tones().a});
    f.BtnPlay->click();
    // MudaFaixa acts on steps of 1 and -1. Any other step must leave the sound running too, not
    // merely the index.
    for (int d : {0, 2, -2}) {
        f.MudaFaixa(d);
        EXPECT_EQ(FaixaAtual, 0);
        EXPECT_TRUE(Tocando);
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    }
}

TEST_F(PlaybackTest, EmptyListGivesTheIndexErrors)
{
    TMainform &f = create({});
    f.BtnNext->click();
    // Next wraps back to 0 on an empty list. The index is moved before the track is looked up, so
    // it stays moved when the lookup fails.
    EXPECT_EQ(FaixaAtual, 0);
    f.BtnBack->click();
    // Back wraps to the last index, which for an empty list is 0 - 1 = -1. The following Next goes
    // from there to 0.
    EXPECT_EQ(FaixaAtual, -1);
    f.BtnNext->click();
    EXPECT_EQ(FaixaAtual, 0);
    f.BtnPlay->click();
    // One error per click, in the order Next, Back, Next, Play, each carrying the index that was
    // tried.
    EXPECT_EQ(dialogs.errors(), (std::vector<std::string>{"List index out of bounds (0)", "List index out of bounds (-1)",
                                                          "List index out of bounds (0)", "List index out of bounds (0)"}));
    EXPECT_FALSE(Tocando);
    EXPECT_FALSE(f.Timer1->isActive());

    // The double-click with no selected row.
    QTest::mouseDClick(f.ListBox1->viewport(), Qt::LeftButton, {}, {5, 5});
    // With nothing selected the row is -1, and the double-click copies it into the current index
    // before failing.
    EXPECT_EQ(FaixaAtual, -1);
    EXPECT_EQ(dialogs.errors().back(), "List index out of bounds (-1)");

    // Once the list has a row, Next plays the first one.
    dialogs.files = {tones().a};
    f.menuAdicionarClick(&f);
    // The index is still -1 from the double-click, so one step forward lands on the new row 0.
    f.BtnNext->click();
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_TRUE(Tocando);
}

TEST_F(PlaybackTest, PauseWithNoFileOpenIsAnError)
{
    TMainform &f = create({tones().a});
    // The list has a track, but nothing has been opened before the first Play, so Pause finds no
    // device.
    f.BtnPause->click();
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"No MCI device open."});
}

TEST_F(PlaybackTest, DoubleClickStopsThePlayingTrackAndPlaysTheRowFromItsStart)
{
    // The same file twice: the position then tells a fresh start from the old sound running on.
    TMainform &f = create({tones().longOne, tones().longOne});
    f.BtnPlay->click();
    QTest::qWait(700);
    f.ListBox1->select(1);
    // visualRect is in viewport coordinates, so the click goes to the viewport and not to the list
    // box around it.
    QTest::mouseDClick(f.ListBox1->viewport(), Qt::LeftButton, {}, f.ListBox1->visualRect(f.ListBox1->model()->index(1, 0)).center());
    EXPECT_EQ(FaixaAtual, 1);
    EXPECT_TRUE(Tocando);
    // The old track was about 700 ms in; a small position means row 1 was started from its
    // beginning.
    EXPECT_LT(f.MediaPlayer1.Position(), 300);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, FilesThatDoNotPlayAreReportedAndNothingStarts)
{
    const std::string missing = tones().dir.file("missing.mp3");
    TMainform &f = create({missing, tones().text});
    for (int row : {0, 1}) {
        // Cleared for each row, so that the count below belongs to this row alone.
        dialogs.shown.clear();
        // Sets the row directly, since Next would already try to play it.
        FaixaAtual = row;
        f.BtnPlay->click();
        ASSERT_EQ(dialogs.errors().size(), 1u) << row;
        EXPECT_FALSE(dialogs.errors()[0].empty());
        EXPECT_FALSE(Tocando);
        EXPECT_FALSE(f.Timer1->isActive());
        EXPECT_EQ(f.ListBox1->itemIndex(), row) << "the row is selected before the open";
        EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::NotOpen);
    }
}

TEST_F(PlaybackTest, TheEndOfATrackStartsTheNextAndTheLastWrapsToTheFirst)
{
    // Recording starts before Play, so that the beginning of the first tone is caught.
    MonitorRecorder recorder;
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    ASSERT_TRUE(waitForTrack(1)) << "the second track did not follow";
    EXPECT_EQ(f.ListBox1->itemIndex(), 1);
    ASSERT_TRUE(waitForTrack(0)) << "the first track did not follow the last";
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(f.Timer1->isActive());
    // Lets the first track run to its end a second time, so the recording holds enough of it to be
    // recognised after the 880 Hz part.
    EXPECT_TRUE(waitUntil([&] { return f.MediaPlayer1.Position() == f.MediaPlayer1.Length(); }, 3000));
    f.BtnStop->click();
    EXPECT_TRUE(dialogs.shown.empty());

    // What was heard: a 440 Hz stretch, then 880 Hz, then 440 Hz again.
    const std::vector<int16_t> heard = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    // The samples are interleaved in two channels, so a frame is two values.
    const size_t frames = heard.size() / 2;
    ASSERT_GT(frames, static_cast<size_t>(MonitorRecorder::kRate)) << "too little was heard";
    // The strongest frequency in the 0.2 seconds from the given moment. Seconds are cut to whole
    // frames before the doubling, so a slice always begins on the first channel. The caller must
    // see to it that the slice ends inside the recording.
    auto toneAt = [&](double fromSeconds) {
        const size_t from = static_cast<size_t>(fromSeconds * MonitorRecorder::kRate) * 2;
        const size_t count = static_cast<size_t>(0.2 * MonitorRecorder::kRate) * 2;
        return dominantFrequency({heard.begin() + static_cast<long>(from), heard.begin() + static_cast<long>(from + count)},
                                 2, MonitorRecorder::kRate);
    };
    EXPECT_NEAR(toneAt(0.1), 440, 15);
    // Between tracks there is a gap of up to a tick; find the 880 Hz part after it.
    bool heardSecond = false, heardFirstAgain = false;
    // Slides in steps of 0.05 s; the condition keeps the whole 0.2 s window inside the recording.
    for (double t = 0.5; t + 0.2 < static_cast<double>(frames) / MonitorRecorder::kRate; t += 0.05) {
        double hz = toneAt(t);
        // 440 Hz counts only after 880 Hz was heard, so the first track's opening cannot pass for
        // its return.
        if (!heardSecond && std::abs(hz - 880) < 20)
            heardSecond = true;
        else if (heardSecond && std::abs(hz - 440) < 15)
            heardFirstAgain = true;
    }
    EXPECT_TRUE(heardSecond);
    EXPECT_TRUE(heardFirstAgain);
}

TEST_F(PlaybackTest, AListOfOneTrackPlaysItOverAndOver)
{
    TMainform &f = create({tones().a});
    f.BtnPlay->click();
    int restarts = 0;
    long last = 0;
    // The index stays 0 throughout, so a restart is recognised by the position falling below the
    // previous reading. The result of the wait is ignored because the count is checked right after
    // it.
    waitUntil([&] {
        long now = f.MediaPlayer1.Position();
        if (now < last)
            ++restarts;
        last = now;
        return restarts >= 2;
    }, 5000);
    EXPECT_GE(restarts, 2);
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(f.ProgressBar1->maximum(), f.MediaPlayer1.Length());
}

TEST_F(PlaybackTest, APausedTrackNeverAdvances)
{
    TMainform &f = create({tones().a, tones().b});
    f.BtnPlay->click();
    QTest::qWait(150);
    f.BtnPause->click();
    // Long enough for the rest of the short track to have run out and the monitor to have moved
    // on, had the pause not held.
    QTest::qWait(1200);
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    EXPECT_LT(f.MediaPlayer1.Position(), f.MediaPlayer1.Length());
}

TEST_F(PlaybackTest, TheAdvancePassesOverEntriesThatDoNotPlay)
{
    const std::string missing = tones().dir.file("gone.mp3");
    // Playable tracks sit at 0 and 3, with an absent file and a text file between them, so one
    // advance has to pass over two entries.
    TMainform &f = create({tones().a, missing, tones().text, tones().b});
    f.BtnPlay->click();
    ASSERT_TRUE(waitForTrack(3)) << "did not reach the next playable entry";
    EXPECT_EQ(f.ListBox1->itemIndex(), 3);
    EXPECT_TRUE(dialogs.shown.empty()) << "a track that played follows: no message";
    // From index 3, the last, the advance comes round to 0.
    ASSERT_TRUE(waitForTrack(0)) << "did not wrap to the first";
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PlaybackTest, WhenNothingPlaysAnyMoreTheAdvanceStopsWithOneMessage)
{
    ScratchDir dir;
    // A private copy, because the shared tones must survive for the other tests.
    const std::string doomed = dir.file("doomed.mp3");
    writeBytes(doomed, readBytes(tones().a));
    TMainform &f = create({doomed, tones().text});
    f.BtnPlay->click();
    ::unlink(doomed.c_str());
    // The file is deleted once it is playing. When the track ends, neither the deleted entry nor
    // the text one can be opened, and a full round without success clears Tocando.
    ASSERT_TRUE(waitUntil([&] { return !Tocando; }, 4000));
    // Leaves time for further ticks, which would add messages if the timer were still running.
    QTest::qWait(1200);
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(dialogs.errors().size(), 1u) << "one message, not one per tick";
    EXPECT_EQ(f.MediaPlayer1.mode(), TMediaPlayer::Mode::NotOpen);

    // Every command works from here.
    writeBytes(doomed, readBytes(tones().a));
    // Points back at the restored file, wherever the failed advance left the index.
    FaixaAtual = 0;
    f.BtnPlay->click();
    EXPECT_TRUE(Tocando);
    f.BtnStop->click();
    EXPECT_FALSE(Tocando);
}

TEST_F(PlaybackTest, RemovingATrackAsksStopsAndMovesTheCurrentIndexBack)
{
    // Eight equal entries, so the index and the counts are what tells the rows apart.
    std::vector<std::string> eight(8, tones().longOne);
    TMainform &f = create(eight);
    // Answering No changes nothing.
    f.ListBox1->select(7);
    // The fake question box takes its reply from here: false for No, true for Yes.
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
    // From 3 to 2, although the removed row 7 lies behind the current one: the step back does not
    // depend on which row goes.
    EXPECT_EQ(FaixaAtual, 2);
    // Removal leaves no row selected, which the last part of this test relies on.
    EXPECT_EQ(f.ListBox1->itemIndex(), -1);

    // Removing row 0 moves it back too.
    f.ListBox1->select(0);
    dialogs.answers = {true};
    f.menuRemover->trigger();
    EXPECT_EQ(FaixaAtual, 1);

    // A second removal without a new selection: the index error, no question.
    const size_t before = dialogs.shown.size();
    f.menuRemover->trigger();
    // One new entry, and it is the error: the row is looked up before the question is asked.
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
    // The step back stops at 0 and does not go to -1.
    EXPECT_EQ(FaixaAtual, 0);
}
