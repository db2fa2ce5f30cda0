// TMediaPlayer against a real PulseAudio server (the test server's null sink),
// with MP3 fixtures made by each test.
#include "AudioFixtures.h"
#include "MediaPlayer.h"
#include "PlatformError.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Mode = TMediaPlayer::Mode;

// What libmpg123 itself says of the file's length after a full scan, in ms.
long scannedLengthMs(const std::string &path)
{
    // A handle of its own, opened apart from the player, so the expected length does not come from
    // the code under test.
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    long rate = 0;
    int channels = 0, encoding = 0;
    // Stays -1 when opening, reading the format or scanning fails, so a broken fixture shows up as
    // a length mismatch in the caller.
    long ms = -1;
    // The order of the conditions matters: mpg123_getformat fills rate, the divisor below, and
    // mpg123_scan walks the whole file so that mpg123_length is exact and not an estimate. For
    // 17640 samples at 44100 Hz the result is 17640 * 1000 / 44100 = 400 ms; the product is made
    // in 64 bits so that it does not overflow on a long file.
    if (mpg123_open(mh, path.c_str()) == MPG123_OK && mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK
        && mpg123_scan(mh) == MPG123_OK)
        ms = long(int64_t(mpg123_length(mh)) * 1000 / rate);
    mpg123_close(mh);
    mpg123_delete(mh);
    return ms;
}

// Turns the outcome of a call into text that a test can compare. The two markers in angle brackets
// stand for "no exception" and "an exception of another type", so a foreign exception fails one
// comparison instead of ending the whole test.
std::string errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const PlatformError &e) {
        return e.what();
    } catch (...) {
        return "<not a PlatformError>";
    }
    return "<nothing raised>";
}

// Positions read every 20 ms until pred holds or the time is up.
std::vector<long> positionsUntil(TMediaPlayer &player, const std::function<bool()> &pred, int timeoutMs)
{
    std::vector<long> seen;
    QElapsedTimer clock;
    clock.start();
    // pred is asked before each read, so the list is empty when it holds at once, and callers must
    // check for that before they use front().
    while (!pred() && clock.elapsed() < timeoutMs) {
        seen.push_back(player.Position());
        // A predicate that never holds turns waitUntil into a plain pause, here of 20 ms; the same
        // idiom serves as a fixed wait throughout these tests.
        waitUntil([] { return false; }, 20);
    }
    return seen;
}

class MediaPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so without a server
        // the tests count as skipped and not as failed.
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set; the media player tests need the test "
                            "PulseAudio server (scripts/test starts one)";
    }

    std::string tone(const std::string &name, int hz, int ms) { return makeToneMp3(dir.path(), name, hz, ms); }

    // Plays the open file from where it is to its end; true when Position()
    // reached Length() exactly within the track's length plus a generous margin.
    bool playToEnd(TMediaPlayer &player)
    {
        // Length is read before Play and compared for equality, so a position that halts 1 ms
        // short of the end runs into the timeout. For a 700 ms track the wait lasts at most 5700
        // ms.
        long length = player.Length();
        player.Play();
        return waitUntil([&] { return player.Position() == length; }, int(length) + 5000);
    }

    // gtest builds a new fixture for each test, so file names may repeat between tests. The
    // directory also outlives a player that is local to the test body.
    ScratchDir dir;
};

// ---- Opening and length ----------------------------------------------------

struct LengthCase { const char *name; int hz; int ms; };
// WithParamInterface adds GetParam() to the fixture, so parameterised tests keep its skip, its
// directory and its tone().
class OpenLength : public MediaPlayerTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(OpenLength, LengthIsExactAndPlayerStandsAtTheStart)
{
    const LengthCase &c = GetParam();
    std::string path = tone(c.name, c.hz, c.ms);
    TMediaPlayer player;
    player.FileName = path;
    player.Open();

    EXPECT_EQ(player.Length(), scannedLengthMs(path));
    // The gapless header lets the decoder return exactly the samples encoded:
    // sox makes floor(ms * 44.1) of them, and the length is rounded down to ms.
    int64_t samples = int64_t(c.ms) * 44100 / 1000;
    // Both divisions round down. For 1234 ms, 1234 * 44100 / 1000 gives 54419 samples, and 54419 *
    // 1000 / 44100 gives 1233, so that track is expected to be one millisecond shorter than asked
    // for.
    EXPECT_EQ(player.Length(), long(samples * 1000 / 44100));
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(player.mode(), Mode::Stopped);
}

// The last argument names each case after its duration, such as "1234ms". Test names must be
// unique within a suite, so two cases cannot share the same ms.
INSTANTIATE_TEST_SUITE_P(Tones, OpenLength,
                         ::testing::Values(LengthCase{"short.mp3", 440, 400}, LengthCase{"odd.mp3", 1000, 1234},
                                           LengthCase{"longer.mp3", 330, 3000}),
                         [](const auto &info) { return std::to_string(info.param.ms) + "ms"; });

TEST_F(MediaPlayerTest, OpenWhileOpenReplacesTheFile)
{
    TMediaPlayer player;
    player.FileName = tone("a.mp3", 440, 1500);
    player.Open();
    player.Play();
    // The first file has to be well past its start, or the zero position expected after the second
    // Open would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 200; }, 5000));

    // The new name is set and opened while the first track still plays, with no Stop or Close in
    // between.
    player.FileName = tone("b.mp3", 440, 700);
    player.Open();
    // 700 ms is 30870 whole samples, so nothing is lost to rounding. The same goes for each
    // duration that is a multiple of 10 ms, which is 441 samples.
    EXPECT_EQ(player.Length(), 700);
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(player.mode(), Mode::Stopped);
    EXPECT_TRUE(playToEnd(player));
}

// ---- Opening what cannot be played ------------------------------------------

struct BadFile { const char *label; std::function<std::string(const std::string &dir)> make; };
// Each case carries a function and not a path, because the scratch directory exists only while a
// test runs, long after the cases were set up.
class OpenFailure : public MediaPlayerTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(OpenFailure, RaisesAClearErrorAndLeavesNoFileOpen)
{
    TMediaPlayer player;
    // A file is open beforehand: the failed Open must not leave it (or itself) open.
    player.FileName = tone("good.mp3", 440, 400);
    player.Open();

    player.FileName = GetParam().make(dir.path());
    std::string error = errorOf([&] { player.Open(); });

    // The first two checks rule out the markers of errorOf, so the ones after them look at the
    // text of a real PlatformError.
    EXPECT_NE(error, "<nothing raised>");
    EXPECT_NE(error, "<not a PlatformError>");
    EXPECT_NE(error, "Unknown error code");
    EXPECT_GT(error.size(), 10u) << error;
    EXPECT_NE(error.find(player.FileName), std::string::npos) << "names the file: " << error;
    EXPECT_EQ(player.mode(), Mode::NotOpen);
    EXPECT_EQ(errorOf([&] { player.Length(); }), "No MCI device open");
    // With no file open Position answers 0, while Length raises.
    EXPECT_EQ(player.Position(), 0);
}

// The labels become part of the test names, so they are kept to letters.
INSTANTIATE_TEST_SUITE_P(
    Files, OpenFailure,
    ::testing::Values(
        BadFile{"Missing", [](const std::string &d) { return d + "/missing.mp3"; }},
        BadFile{"ZeroBytes", [](const std::string &d) { writeBytes(d + "/empty.mp3", ""); return d + "/empty.mp3"; }},
        BadFile{"TextRenamed",
                [](const std::string &d) {
                    // About 9 kB of text, so the decoder has a good stretch of data to search and
                    // still finds no audio in it.
                    std::string text;
                    for (int i = 0; i < 200; ++i)
                        text += "This is a shopping list, not a song. Line " + std::to_string(i) + "\n";
                    writeBytes(d + "/notes.mp3", text);
                    return d + "/notes.mp3";
                }},
        BadFile{"Folder", [](const std::string &d) { ::mkdir((d + "/folder.mp3").c_str(), 0700); return d + "/folder.mp3"; }},
        BadFile{"Unreadable",
                [](const std::string &d) {
                    // Mode 0 refuses the open for an ordinary user. The content is a single byte,
                    // so the case also fails where the permission bits do not count.
                    writeBytes(d + "/locked.mp3", "x");
                    ::chmod((d + "/locked.mp3").c_str(), 0);
                    // root reads anyway; the file then fails as "not an MP3" instead
                    return d + "/locked.mp3";
                }}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(MediaPlayerTest, ErrorTextsSayWhatWentWrong)
{
    TMediaPlayer player;
    player.FileName = dir.file("missing.mp3");
    // This is the C library's text for ENOENT, so the reason given by the system has to survive
    // into the message.
    EXPECT_NE(errorOf([&] { player.Open(); }).find("No such file or directory"), std::string::npos);
    writeBytes(dir.file("empty.mp3"), "");
    player.FileName = dir.file("empty.mp3");
    EXPECT_NE(errorOf([&] { player.Open(); }).find("not an MP3 file"), std::string::npos);
}

TEST_F(MediaPlayerTest, TruncatedFilePlaysWhatIsThere)
{
    std::string whole = readBytes(tone("whole.mp3", 440, 2000));
    // Half of a 2000 ms track is about 1000 ms, hence the bounds of 700 and 1300 below. A length
    // taken from what the whole file once held, 2000 ms, would fall outside them.
    writeBytes(dir.file("cut.mp3"), whole.substr(0, whole.size() / 2 + 77));   // mid-frame
    TMediaPlayer player;
    player.FileName = dir.file("cut.mp3");
    player.Open();
    EXPECT_GT(player.Length(), 700);
    EXPECT_LT(player.Length(), 1300);
    // The length claimed for the cut file must also be reached by playing; a claim larger than the
    // decodable sound would leave Position short of it until the timeout.
    EXPECT_TRUE(playToEnd(player));
    EXPECT_EQ(player.mode(), Mode::Stopped);
}

TEST_F(MediaPlayerTest, NoServerIsAClearError)
{
    std::string path = tone("t.mp3", 440, 400);
    QByteArray saved = qgetenv("PULSE_SERVER");
    // Points the client at a socket path in the scratch directory where nobody listens. The
    // variable belongs to the whole process, so it is put back right after the Open, before the
    // checks and before later tests need the server.
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir.file("no-server-here").c_str());
    TMediaPlayer player;
    player.FileName = path;
    std::string error = errorOf([&] { player.Open(); });
    qputenv("PULSE_SERVER", saved);

    EXPECT_NE(error.find("sound server"), std::string::npos) << error;
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
    EXPECT_EQ(player.mode(), Mode::NotOpen);
}

// ---- No file open ------------------------------------------------------------

struct Command { const char *name; std::function<void(TMediaPlayer &)> run; };
// Runs each command on two players: one that never had a file and one that was opened and closed
// again. Both must answer with the same error.
class WithoutFile : public MediaPlayerTest, public ::testing::WithParamInterface<Command> {};

TEST_P(WithoutFile, RaisesNoDeviceOpen)
{
    TMediaPlayer fresh;
    EXPECT_EQ(errorOf([&] { GetParam().run(fresh); }), "No MCI device open");

    TMediaPlayer closed;
    closed.FileName = tone("t.mp3", 440, 400);
    closed.Open();
    closed.Close();
    EXPECT_EQ(errorOf([&] { GetParam().run(closed); }), "No MCI device open");
    EXPECT_EQ(closed.mode(), Mode::NotOpen);
}

// Position and Close are not in this list because they do not raise without a file; the next test
// covers them.
INSTANTIATE_TEST_SUITE_P(
    Commands, WithoutFile,
    ::testing::Values(Command{"Play", [](TMediaPlayer &p) { p.Play(); }},
                      Command{"Pause", [](TMediaPlayer &p) { p.Pause(); }},
                      Command{"Resume", [](TMediaPlayer &p) { p.Resume(); }},
                      Command{"Stop", [](TMediaPlayer &p) { p.Stop(); }},
                      Command{"Length", [](TMediaPlayer &p) { (void)p.Length(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain TEST without the fixture, so it also runs where PULSE_SERVER is not set: nothing is
// opened here.
TEST(MediaPlayerClosed, PositionIsZeroAndCloseDoesNothing)
{
    TMediaPlayer player;
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(player.mode(), Mode::NotOpen);
    player.Close();
    player.Close();
    EXPECT_EQ(player.mode(), Mode::NotOpen);
}

TEST_F(MediaPlayerTest, CloseReleasesTheFile)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 1500);
    player.Open();
    player.Play();
    // Close is called in the middle of playing, and the position is above 100 by then, so the 0
    // expected afterwards shows a real reset.
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 100; }, 5000));
    player.Close();
    EXPECT_EQ(player.mode(), Mode::NotOpen);
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(errorOf([&] { player.Length(); }), "No MCI device open");
}

// ---- Playing -----------------------------------------------------------------

TEST_F(MediaPlayerTest, PlaysToTheEndWherePositionEqualsLengthExactly)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 1234);
    player.Open();
    long length = player.Length();
    QElapsedTimer clock;
    // Two clocks: this one times only the call to Play, which must not block for the track's
    // length, while run below times the playing itself.
    clock.start();
    player.Play();
    EXPECT_LT(clock.elapsed(), 500) << "Play returns at once";

    std::vector<Mode> modes;
    std::vector<long> seen;
    QElapsedTimer run;
    run.start();
    while (player.Position() != length && run.elapsed() < length + 5000) {
        // The position moves between two reads: the loop condition may see 1230 and this line
        // already 1233. So p is checked again, which keeps the end itself out of seen and leaves
        // only positions short of it for the strict comparison below.
        long p = player.Position();
        Mode m = player.mode();
        if (p != length) {
            seen.push_back(p);
            modes.push_back(m);
        }
        waitUntil([] { return false; }, 15);
    }
    ASSERT_EQ(player.Position(), length);
    // It took about as long as the track: the position follows the sound, not a guess.
    EXPECT_GE(run.elapsed(), length - 100);

    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_LE(seen[i - 1], seen[i]) << "position never goes back";
    for (long p : seen) {
        ASSERT_GE(p, 0);
        ASSERT_LT(p, length);
    }
    // Short of the end it is playing (the last read may already have seen the end).
    for (size_t i = 0; i + 1 < modes.size(); ++i)
        ASSERT_EQ(modes[i], Mode::Playing) << "at " << seen[i];

    EXPECT_EQ(player.mode(), Mode::Stopped);
    // The position must stay on the end and not fall back to 0, because playToEnd and the waits in
    // other tests recognise a finished track by Position() == Length().
    waitUntil([] { return false; }, 600);
    EXPECT_EQ(player.Position(), length) << "the end holds";
    EXPECT_EQ(player.Length(), length);
}

TEST_F(MediaPlayerTest, PauseHoldsThePositionAndTogglesBack)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    player.Open();
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 300; }, 5000));

    // Pause is a toggle: the first call holds the track and the second one, further down, lets it
    // go on.
    player.Pause();
    EXPECT_EQ(player.mode(), Mode::Paused);
    long first = player.Position();
    waitUntil([] { return false; }, 300);
    long second = player.Position();
    // Exact equality, with the first read taken straight after Pause: the position may not creep
    // on while buffered sound runs out.
    EXPECT_EQ(first, second);
    EXPECT_LT(second, player.Length());

    player.Pause();
    EXPECT_EQ(player.mode(), Mode::Playing);
    // The mode alone could change without any sound moving, so the position has to advance 200 ms
    // beyond the held one as well.
    EXPECT_TRUE(waitUntil([&] { return player.Position() > second + 200; }, 5000));
}

TEST_F(MediaPlayerTest, PausingBeforeTheStreamIsReadyStillPauses)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);   // before Open, which picks the sink
    player.Open();
    player.Play();
    player.Pause();   // straight after Play, while the server is still setting the stream up
    EXPECT_EQ(player.mode(), Mode::Paused);
    // Gives the stream time to finish setting up. A pause that got lost on the way would show from
    // here on as a moving position and as recorded sound.
    waitUntil([] { return false; }, 800);
    long first = player.Position();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(player.Position(), first);
    std::vector<int16_t> sound = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    // At most the moment between the two calls may sound, not the track.
    EXPECT_LT(sound.size(), size_t(MonitorRecorder::kRate * MonitorRecorder::kChannels) / 5);

    player.Pause();
    EXPECT_TRUE(waitUntil([&] { return player.Position() > first + 200; }, 5000));
}

TEST_F(MediaPlayerTest, ResumeContinuesAPausedTrackAndOtherwisePlays)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    player.Open();

    player.Resume();   // from Stopped: as Play
    EXPECT_EQ(player.mode(), Mode::Playing);
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 300; }, 5000));

    player.Pause();
    long paused = player.Position();
    player.Resume();
    EXPECT_EQ(player.mode(), Mode::Playing);
    long resumed = player.Position();
    // The track was paused beyond 300 ms, so a restart from the beginning would read below paused,
    // and a jump forward would break the upper bound.
    EXPECT_GE(resumed, paused);
    EXPECT_LT(resumed, paused + 200);
    EXPECT_TRUE(waitUntil([&] { return player.Position() > paused + 200; }, 5000));
}

TEST_F(MediaPlayerTest, StopKeepsTheFileOpenAtThePositionReached)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    player.Open();
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 500; }, 5000));

    player.Stop();
    EXPECT_EQ(player.mode(), Mode::Stopped);
    long stopped = player.Position();
    EXPECT_GE(stopped, 500);
    EXPECT_LT(stopped, 3000);
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(player.Position(), stopped);
    EXPECT_EQ(player.Length(), 3000);

    player.Stop();   // a second Stop changes nothing
    EXPECT_EQ(player.Position(), stopped);
    player.Pause();  // nor does Pause while stopped
    EXPECT_EQ(player.mode(), Mode::Stopped);
    EXPECT_EQ(player.Position(), stopped);

    // Play goes on from there.
    player.Play();
    EXPECT_EQ(player.mode(), Mode::Playing);
    // Collects the reads made right after Play. The first one shows where playing took up again:
    // between stopped and stopped + 250, neither back at 0 nor far ahead.
    std::vector<long> after = positionsUntil(player, [&] { return player.Position() > stopped + 300; }, 5000);
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front(), stopped);
    EXPECT_LT(after.front(), stopped + 250);
    EXPECT_GT(player.Position(), stopped + 300);
}

TEST_F(MediaPlayerTest, PlayAfterTheEndStartsAgainFromTheBeginning)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 600);
    player.Open();
    ASSERT_TRUE(playToEnd(player));

    player.Play();
    EXPECT_EQ(player.mode(), Mode::Playing);
    // Before this Play the position stood at the end, 600 ms, so a value under 200 shows that it
    // went back to the start.
    EXPECT_LT(player.Position(), 200);
    EXPECT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 600 + 5000));

    // And once more after a Stop at the end.
    player.Stop();
    // Stop leaves the position on the end and does not rewind, so the next Play again has to
    // recognise the end and start over.
    EXPECT_EQ(player.Position(), player.Length());
    player.Play();
    EXPECT_LT(player.Position(), 200);
    EXPECT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 600 + 5000));
}

TEST_F(MediaPlayerTest, DestroyingAPlayingPlayerIsClean)
{
    std::string path = tone("t.mp3", 440, 2000);
    for (int i = 0; i < 3; ++i) {
        TMediaPlayer player;
        player.FileName = path;
        player.Open();
        player.Play();
        // Destroys the player at three points, once past 0, 50 and 100 ms, and in the second round
        // while paused. Neither Stop nor Close is called, so the destructor has to end the stream
        // itself at the close of each round.
        waitUntil([&] { return player.Position() > 50 * i; }, 3000);
        if (i == 1)
            player.Pause();
    }
}

// ---- What the server sees and plays -------------------------------------------

TEST_F(MediaPlayerTest, TheRightToneIsHeardFromStartToEnd)
{
    TMediaPlayer player;
    player.FileName = tone("a440.mp3", 440, 1000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    player.Open();
    // Taken after Open and just before Play, so the latency leaves out the time for opening the
    // file and reaching the server.
    auto pressed = MonitorRecorder::Clock::now();
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 6000));
    waitUntil([] { return false; }, 300);   // let the recorder catch up

    std::vector<int16_t> sound = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    // The size counts single values of interleaved sound: dividing by the channels gives frames,
    // and dividing by the rate gives seconds.
    double seconds = double(sound.size()) / MonitorRecorder::kChannels / MonitorRecorder::kRate;
    EXPECT_NEAR(seconds, 1.0, 0.05) << "the whole track, once, without gaps";
    // Two per cent of 440 Hz allows 431.2 to 448.8 Hz, so a track played at a clearly wrong speed
    // falls outside.
    EXPECT_NEAR(dominantFrequency(sound, MonitorRecorder::kChannels, MonitorRecorder::kRate), 440.0, 440 * 0.02);

    auto first = recorder.firstSoundTime();
    // An ASSERT and not an EXPECT, because the optional is dereferenced on the next line.
    ASSERT_TRUE(first.has_value());
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*first - pressed).count();
    // As the monitor shows it: the null sink renders ahead, so this is when the
    // server first mixed the sound, not a loudspeaker's delay.
    std::printf("Play to first sound: %lld ms\n", static_cast<long long>(latency));
    RecordProperty("PlayToFirstSoundMs", std::to_string(latency));
    EXPECT_LT(latency, 1000) << "generous: ~100 ms expected on an idle machine";
}

TEST_F(MediaPlayerTest, PausedAndStoppedPlayersAreSilent)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    player.Open();
    // Tells whether only silence was recorded during the next ms milliseconds. It waits 200 ms
    // first, notes how many samples there are by then, and judges just those that arrive later, so
    // sound from before the command does not count.
    auto quietFor = [&](int ms) {
        waitUntil([] { return false; }, 200);   // what was mixed before the command
        size_t from = recorder.samples().size();
        waitUntil([] { return false; }, ms);
        std::vector<int16_t> all = recorder.samples();
        return soundPart(std::vector<int16_t>(all.begin() + long(from), all.end()), MonitorRecorder::kChannels).empty();
    };

    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 300; }, 5000));
    // Proves that the recorder hears this player at all; without it the silence checks below would
    // pass on a dead recording.
    ASSERT_FALSE(soundPart(recorder.samples(), MonitorRecorder::kChannels).empty()) << "it played";
    player.Pause();
    EXPECT_TRUE(quietFor(400)) << "paused";
    player.Pause();
    EXPECT_FALSE(quietFor(300)) << "playing again";
    player.Stop();
    EXPECT_TRUE(quietFor(400)) << "stopped";
}

TEST_F(MediaPlayerTest, PathWithSpacesAndNonUtf8BytesPlays)
{
    // The tone is made under a plain name and renamed afterwards, so the tools that write it never
    // have to handle the odd one.
    std::string plain = tone("plain.mp3", 660, 800);
    // The name starts with a hyphen and holds spaces, both kinds of quotes and bytes that are not
    // valid UTF-8, so it survives only if it is passed on as raw bytes.
    std::string odd = dir.file("-my \"song\" 'n' \xe7\xe3o \xff\xfe (take 2).mp3");
    ASSERT_EQ(std::rename(plain.c_str(), odd.c_str()), 0);

    TMediaPlayer player;
    player.FileName = odd;
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    player.Open();
    EXPECT_EQ(player.Length(), 800);
    EXPECT_TRUE(playToEnd(player));
    waitUntil([] { return false; }, 300);
    std::vector<int16_t> sound = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    EXPECT_NEAR(dominantFrequency(sound, MonitorRecorder::kChannels, MonitorRecorder::kRate), 660.0, 660 * 0.02);
    player.Close();
    ::unlink(odd.c_str());   // QTemporaryDir cannot remove a name that is not UTF-8
}

TEST_F(MediaPlayerTest, StreamSaysWhoItIsAndGoesToTheDefaultSink)
{
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    player.Open();
    player.Play();
    // The server lists a sink input only while a stream exists, so the track has to be running
    // before pactl is asked.
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 100; }, 5000));

    std::string listing = dir.file("inputs.txt");
    // std::system returns just an exit status, so the listing goes through a file, whose path is
    // quoted for the shell.
    std::string command = "pactl list sink-inputs > '" + listing + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string text = readBytes(listing);
    // The zero stream of a recorder is not running here, so ours is the only input.
    EXPECT_NE(text.find("application.name = \"Corvanta\""), std::string::npos) << text;
    EXPECT_NE(text.find("application.icon_name = \"corvanta\""), std::string::npos) << text;
    EXPECT_NE(text.find("media.role = \"music\""), std::string::npos) << text;
    std::string sinks = dir.file("sinks.txt");
    ASSERT_EQ(std::system(("pactl list short sinks > '" + sinks + "'").c_str()), 0);
    // The short listing separates its fields with tabs and puts the index first, so the text up to
    // the first tab is the index of the first sink.
    std::string sinkIndex = readBytes(sinks).substr(0, readBytes(sinks).find('\t'));
    // The line break after the index keeps "Sink: 1" from matching "Sink: 12".
    EXPECT_NE(text.find("Sink: " + sinkIndex + "\n"), std::string::npos) << text;
}

TEST_F(MediaPlayerTest, ServerGoingAwayNeitherHangsNorCrashesAndOpenReconnects)
{
    std::string path = tone("t.mp3", 440, 3000);
    ScratchDir serverDir;
    // Declared before the player, so it is destroyed after it, and outside the try block, so it
    // lives to the end of the test.
    std::unique_ptr<PrivatePulseServer> server;
    try {
        server = std::make_unique<PrivatePulseServer>(serverDir.path());
    } catch (const std::exception &e) {
        GTEST_SKIP() << e.what();
    }
    QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", server->address().c_str());
    // Puts the variable back in a destructor, because a failing ASSERT returns from the middle of
    // the test and later tests need the shared server.
    struct Restore {
        QByteArray value;
        ~Restore() { qputenv("PULSE_SERVER", value); }
    } restore{saved};

    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 300; }, 5000));

    server->kill();
    waitUntil([] { return false; }, 300);
    long first = player.Position();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(player.Position(), first) << "the position stops moving";
    EXPECT_LT(first, player.Length());
    // Without a server the player may not go on claiming to play; which other mode it takes is
    // left open.
    EXPECT_NE(player.mode(), Mode::Playing);

    // Commands on the broken stream are refused quietly and return promptly.
    QElapsedTimer clock;
    clock.start();
    player.Pause();
    player.Play();
    player.Stop();
    EXPECT_LT(clock.elapsed(), 3000);
    // The length belongs to the file and not to the stream, so it stays available after the server
    // has gone.
    EXPECT_EQ(player.Length(), 3000);

    server->start();
    // The server is back at the address still set in PULSE_SERVER. A new Open on the same player,
    // without a Close, has to be enough to play the track through.
    player.Open();
    EXPECT_TRUE(playToEnd(player));
}

} // namespace
