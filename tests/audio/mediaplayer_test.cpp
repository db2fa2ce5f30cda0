// TMediaPlayer against a real PulseAudio server (the test server's null sink),
// with MP3 fixtures made by each test.
#include "AudioFixtures.h"
#include "DiskWatch.h"
#include "FakeAudio.h"
#include "MediaPlayer.h"
#include "PlatformError.h"
#include "PrivateServerInUse.h"
#include "ReadFaults.h"
#include "TestSupport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Mode = TMediaPlayer::Mode;

// What libmpg123 itself says of the file's length after a full scan, in ms.
long scannedLengthMs(const std::string &path)
{
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    long rate = 0;
    int channels = 0, encoding = 0;
    long ms = -1;
    if (mpg123_open(mh, path.c_str()) == MPG123_OK && mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK
        && mpg123_scan(mh) == MPG123_OK)
        ms = long((int64_t(mpg123_length(mh)) * 1000 + rate - 1) / rate); // rounded up, as lengths are
    mpg123_close(mh);
    mpg123_delete(mh);
    return ms;
}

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
    while (!pred() && clock.elapsed() < timeoutMs) {
        seen.push_back(player.Position());
        waitUntil([] { return false; }, 20);
    }
    return seen;
}

// Short tones 1.mp3, 2.mp3 and 3.mp3 in a folder of their own under `dir`.
std::string threeTones(const std::string &dir)
{
    const std::string folder = dir + "/share/";
    ::mkdir(folder.c_str(), 0700);
    for (int i = 1; i <= 3; ++i)
        writeBytes(folder + std::to_string(i) + ".mp3", readBytes(makeToneMp3(dir, "t.mp3", 220 * (i + 1), 300)));
    return folder;
}

// Plays three files of `folder` one after another and closes the last,
// `crossed` giving the player's word each time the sound has crossed into the
// next. The last close of a file on a network share may wait for its server,
// so the files let go of are closed on threads of the player's own: the
// second once the third is heard (the first stays the open file's), then the
// other two at Close. Nothing under the folder happens on the caller's thread.
void closesEachFileAwayFromTheCaller(TMediaPlayer &player, const std::string &folder,
                                     const std::function<std::optional<int>()> &crossed)
{
    DiskWatch disk(folder);
    player.FileName = folder + "1.mp3";
    player.Open();
    player.Play();
    player.SetNext({{2, folder + "2.mp3"}, {3, folder + "3.mp3"}});
    ASSERT_EQ(crossed(), 2);
    ASSERT_EQ(crossed(), 3);
    ASSERT_TRUE(waitUntil([&] { return disk.closes() == 1; }, 10000)) << disk.closes();
    player.Close();
    ASSERT_TRUE(waitUntil([&] { return disk.closes() == 3; }, 10000)) << disk.closes();
    EXPECT_EQ(disk.callsFrom(std::this_thread::get_id()), 0) << "a file opened, looked at or closed on the caller's thread";
}

class MediaPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set; the media player tests need the test "
                            "PulseAudio server (scripts/test starts one)";
    }

    std::string tone(const std::string &name, int hz, int ms) { return makeToneMp3(dir.path(), name, hz, ms); }

    // Opens and waits until the full scan has given the length libmpg123 finds.
    static void openScanned(TMediaPlayer &player)
    {
        player.Open();
        const long exact = scannedLengthMs(player.FileName);
        ASSERT_TRUE(waitUntil([&] { return player.Length() == exact; }, 10000)) << player.Length() << " " << exact;
    }

    // A short tone in folder (made here), whose disk the tests hold up.
    std::string heldFile(const std::string &folder)
    {
        ::mkdir(folder.c_str(), 0700);
        writeBytes(folder + "a.mp3", readBytes(tone("a.mp3", 440, 400)));
        return folder + "a.mp3";
    }
    // Opens and closes the held file four times; true once the four threads
    // wait on the disk (each would wait for good, were it the caller's).
    static bool fourHeldUp(TMediaPlayer &player, const std::string &held, const DiskWatch &disk)
    {
        for (int i = 0; i < 4; ++i) {
            player.FileName = held;
            player.Open();
            player.Close();
        }
        return waitUntil([&] { return disk.waiting() == 4; }, 10000);
    }

    // Opens path and plays it; true once the position is past ms.
    static bool playsPast(TMediaPlayer &player, const std::string &path, long ms)
    {
        player.FileName = path;
        player.Open();
        player.Play();
        return waitUntil([&] { return player.Position() > ms; }, 5000);
    }

    // Plays the open file from where it is to its end; true when Position()
    // reached Length() exactly.
    bool playToEnd(TMediaPlayer &player)
    {
        player.Play();
        return waitUntil([&] { return player.Position() == player.Length(); }, 60000);
    }

    ScratchDir dir;
};

// ---- Opening and length ----------------------------------------------------

struct LengthCase { const char *name; int hz; int ms; };
class OpenLength : public MediaPlayerTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(OpenLength, LengthIsExactAndPlayerStandsAtTheStart)
{
    const LengthCase &c = GetParam();
    std::string path = tone(c.name, c.hz, c.ms);
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(player.mode(), Mode::Stopped);
    // The length is found off the UI thread; until then it stays beyond the position.
    EXPECT_GT(player.Length(), player.Position());
    ASSERT_TRUE(waitUntil([&] { return player.Length() == scannedLengthMs(path); }, 10000));
    // The gapless header lets the decoder return exactly the samples encoded:
    // sox makes floor(ms * 44.1) of them, and the length is rounded up to ms.
    int64_t samples = int64_t(c.ms) * 44100 / 1000;
    EXPECT_EQ(player.Length(), long((samples * 1000 + 44099) / 44100));
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(player.mode(), Mode::Stopped);
}

INSTANTIATE_TEST_SUITE_P(Tones, OpenLength,
                         ::testing::Values(LengthCase{"short.mp3", 440, 400}, LengthCase{"odd.mp3", 1000, 1234},
                                           LengthCase{"longer.mp3", 330, 3000}),
                         [](const auto &info) { return std::to_string(info.param.ms) + "ms"; });

TEST_F(MediaPlayerTest, OpenWhileOpenReplacesTheFile)
{
    TMediaPlayer player;
    ASSERT_TRUE(playsPast(player, tone("a.mp3", 440, 1500), 200));

    player.FileName = tone("b.mp3", 440, 700);
    openScanned(player);
    EXPECT_EQ(player.Length(), 700);
    EXPECT_EQ(player.Position(), 0);
    EXPECT_EQ(player.mode(), Mode::Stopped);
    EXPECT_TRUE(playToEnd(player));
}

// ---- Opening what cannot be played ------------------------------------------

struct BadFile {
    const char *label;
    std::function<std::string(const std::string &dir)> make;
    const char *reason;   // what the message says after the path
};

// What the open itself finds out, on the file's thread, without ever waiting
// on what the path names: the open's answer comes first, as a file failure.
class OpenRefused : public MediaPlayerTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(OpenRefused, IsTheFirstFailureAndLeavesNoFileOpen)
{
    TMediaPlayer player;
    // A file is open beforehand: the failed Open must not leave it (or itself) open.
    player.FileName = tone("good.mp3", 440, 400);
    player.Open();

    player.FileName = GetParam().make(dir.path());
    player.Open(); // returns at once
    player.waitUntilSettled();
    std::optional<TMediaPlayer::Failure> failure = player.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "Cannot open \"" + player.FileName + "\": " + GetParam().reason);
    EXPECT_TRUE(failure->file);
    EXPECT_TRUE(failure->missing) << "no regular file of that name";
    EXPECT_EQ(player.mode(), Mode::NotOpen);
    EXPECT_EQ(errorOf([&] { player.Length(); }), "No MCI device open");
    EXPECT_EQ(player.Position(), 0);
    EXPECT_FALSE(player.takeFailure().has_value());
    EXPECT_EQ(player.takeEarlierFailures(), std::vector<std::string>{}) << "the good file said nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpenRefused,
    ::testing::Values(
        BadFile{"Missing", [](const std::string &d) { return d + "/missing.mp3"; }, "No such file or directory"},
        BadFile{"Folder", [](const std::string &d) { ::mkdir((d + "/folder.mp3").c_str(), 0700); return d + "/folder.mp3"; },
                "Is a directory"},
        // A pipe nobody writes to would block a plain open for good.
        BadFile{"NamedPipe", [](const std::string &d) { ::mkfifo((d + "/pipe.mp3").c_str(), 0600); return d + "/pipe.mp3"; },
                "Not a regular file"},
        BadFile{"Device", [](const std::string &) { return std::string("/dev/zero"); }, "Not a regular file"}),
    [](const auto &info) { return std::string(info.param.label); });

// What only the decoder thread finds out: a failure event for the file, once.
class OpenUnplayable : public MediaPlayerTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(OpenUnplayable, BecomesOneFileFailureAndLeavesNoFileOpen)
{
    TMediaPlayer player;
    player.FileName = GetParam().make(dir.path());
    player.Open();
    player.Play();
    std::optional<TMediaPlayer::Failure> failure;
    ASSERT_TRUE(waitUntil([&] { return (failure = player.takeFailure()).has_value(); }, 10000));
    EXPECT_EQ(failure->text, "Cannot play \"" + player.FileName + "\": " + GetParam().reason);
    EXPECT_TRUE(failure->file);
    EXPECT_FALSE(player.takeFailure().has_value()) << "each failure once";
    EXPECT_EQ(player.mode(), Mode::NotOpen);
    EXPECT_EQ(errorOf([&] { player.Length(); }), "No MCI device open");
    EXPECT_EQ(player.Position(), 0);
}

std::string shoppingList(const std::string &d)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "This is a shopping list, not a song. Line " + std::to_string(i) + "\n";
    writeBytes(d + "/notes.mp3", text);
    return d + "/notes.mp3";
}

INSTANTIATE_TEST_SUITE_P(
    Files, OpenUnplayable,
    ::testing::Values(
        BadFile{"ZeroBytes", [](const std::string &d) { writeBytes(d + "/empty.mp3", ""); return d + "/empty.mp3"; },
                "not an MP3 file, or no audio in it"},
        BadFile{"TextRenamed", shoppingList, "not an MP3 file, or no audio in it"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(MediaPlayerTest, AnUnreadableFileIsRefusedAtOpen)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    writeBytes(dir.file("locked.mp3"), "x");
    ::chmod(dir.file("locked.mp3").c_str(), 0);
    TMediaPlayer player;
    player.FileName = dir.file("locked.mp3");
    player.Open();
    player.waitUntilSettled();
    const std::optional<TMediaPlayer::Failure> failure = player.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "Cannot open \"" + player.FileName + "\": Permission denied");
    EXPECT_FALSE(failure->missing) << "the file is there: the advance says why it does not play";
}

TEST_F(MediaPlayerTest, ALongPathIsQuotedShortened)
{
    const std::string path = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + ".mp3";
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    player.waitUntilSettled();
    const std::string error = player.takeFailure().value_or(TMediaPlayer::Failure{}).text;
    EXPECT_LT(error.size(), 400u) << error;
    EXPECT_NE(error.find("..."), std::string::npos) << error;
}

TEST_F(MediaPlayerTest, TruncatedFilePlaysWhatIsThere)
{
    std::string whole = readBytes(tone("whole.mp3", 440, 2000));
    writeBytes(dir.file("cut.mp3"), whole.substr(0, whole.size() / 2 + 77));   // mid-frame
    TMediaPlayer player;
    player.FileName = dir.file("cut.mp3");
    openScanned(player);
    EXPECT_GT(player.Length(), 700);
    EXPECT_LT(player.Length(), 1300);
    EXPECT_TRUE(playToEnd(player));
    EXPECT_EQ(player.mode(), Mode::Stopped);
}

TEST_F(MediaPlayerTest, NoServerIsAClearFailureOfTheOutput)
{
    std::string path = tone("t.mp3", 440, 400);
    QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir.file("no-server-here").c_str());
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    player.Play();
    std::optional<TMediaPlayer::Failure> failure;
    const bool failed = waitUntil([&] { return (failure = player.takeFailure()).has_value(); }, 20000);
    qputenv("PULSE_SERVER", saved);
    ASSERT_TRUE(failed);

    EXPECT_EQ(failure->text, "Cannot connect to the sound server: Connection refused");
    EXPECT_FALSE(failure->file);
    EXPECT_EQ(player.mode(), Mode::Stopped);
    EXPECT_EQ(player.Position(), 0);
    EXPECT_FALSE(player.takeFailure().has_value());
}

// ---- No file open ------------------------------------------------------------

struct Command { const char *name; std::function<void(TMediaPlayer &)> run; };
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

INSTANTIATE_TEST_SUITE_P(
    Commands, WithoutFile,
    ::testing::Values(Command{"Play", [](TMediaPlayer &p) { p.Play(); }},
                      Command{"Pause", [](TMediaPlayer &p) { p.Pause(); }},
                      Command{"Resume", [](TMediaPlayer &p) { p.Resume(); }},
                      Command{"Stop", [](TMediaPlayer &p) { p.Stop(); }},
                      Command{"Length", [](TMediaPlayer &p) { (void)p.Length(); }}),
    [](const auto &info) { return std::string(info.param.name); });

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
    ASSERT_TRUE(playsPast(player, tone("t.mp3", 440, 1500), 100));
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
    openScanned(player);
    long length = player.Length();
    player.Play();

    std::vector<Mode> modes;
    std::vector<long> seen;
    QElapsedTimer run;
    run.start();
    while (player.Position() != length && run.elapsed() < length + 5000) {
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
    EXPECT_EQ(player.Length(), length);
}

TEST_F(MediaPlayerTest, PauseHoldsThePositionAndTogglesBack)
{
    const std::string path = tone("t.mp3", 440, 3000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);   // the server's clock
    TMediaPlayer player;
    ASSERT_TRUE(playsPast(player, path, 300));

    player.Pause();
    EXPECT_EQ(player.mode(), Mode::Paused);
    long first = player.Position();
    ASSERT_TRUE(recorder.serverMixes(300));
    long second = player.Position();
    EXPECT_EQ(first, second);
    EXPECT_LT(second, player.Length());

    player.Pause();
    EXPECT_EQ(player.mode(), Mode::Playing);
    EXPECT_TRUE(waitUntil([&] { return player.Position() > second + 200; }, 5000));
}

TEST_F(MediaPlayerTest, PausingBeforeTheStreamIsReadyStillPauses)
{
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);   // before the player, whose connection picks the sink
    TMediaPlayer player;
    player.FileName = tone("t.mp3", 440, 3000);
    player.Open();
    player.Play();
    player.Pause();   // straight after Play, while the server is still setting the stream up
    EXPECT_EQ(player.mode(), Mode::Paused);
    ASSERT_TRUE(recorder.serverMixes(800));
    long first = player.Position();
    ASSERT_TRUE(recorder.serverMixes(300));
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
    EXPECT_GE(resumed, paused);
    EXPECT_LT(resumed, paused + 200);
    EXPECT_TRUE(waitUntil([&] { return player.Position() > paused + 200; }, 5000));
}

TEST_F(MediaPlayerTest, StopKeepsTheFileOpenAtThePositionReached)
{
    const std::string path = tone("t.mp3", 440, 3000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);   // the server's clock
    TMediaPlayer player;
    player.FileName = path;
    openScanned(player);
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 500; }, 5000));

    player.Stop();
    EXPECT_EQ(player.mode(), Mode::Stopped);
    long stopped = player.Position();
    EXPECT_GE(stopped, 500);
    EXPECT_LT(stopped, 3000);
    ASSERT_TRUE(recorder.serverMixes(300));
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
    openScanned(player);
    ASSERT_TRUE(playToEnd(player));

    player.Play();
    EXPECT_EQ(player.mode(), Mode::Playing);
    EXPECT_LT(player.Position(), 200);
    EXPECT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 600 + 5000));

    // And once more after a Stop at the end.
    player.Stop();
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
        waitUntil([&] { return player.Position() > 50 * i; }, 3000);
        if (i == 1)
            player.Pause();
    }
}

// ---- What the server sees and plays -------------------------------------------

TEST_F(MediaPlayerTest, TheRightToneIsHeardFromStartToEnd)
{
    const std::string path = tone("a440.mp3", 440, 1000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    auto pressed = MonitorRecorder::Clock::now();
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 6000));
    ASSERT_TRUE(recorder.serverMixes(300));   // let the recorder catch up

    std::vector<int16_t> sound = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    double seconds = double(sound.size()) / MonitorRecorder::kChannels / MonitorRecorder::kRate;
    EXPECT_NEAR(seconds, 1.0, 0.05) << "the whole track, once, without gaps";
    EXPECT_NEAR(dominantFrequency(sound, MonitorRecorder::kChannels, MonitorRecorder::kRate), 440.0, 440 * 0.02);

    auto first = recorder.firstSoundTime();
    ASSERT_TRUE(first.has_value());
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*first - pressed).count();
    // As the monitor shows it: the null sink renders ahead, so this is when the
    // server first mixed the sound, not a loudspeaker's delay.
    // Reported, not bounded: bench/playback-cpu measures it.
    std::printf("Play to first sound: %lld ms\n", static_cast<long long>(latency));
    RecordProperty("PlayToFirstSoundMs", std::to_string(latency));
}

TEST_F(MediaPlayerTest, PausedAndStoppedPlayersAreSilent)
{
    const std::string path = tone("t.mp3", 440, 3000);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    TMediaPlayer player;
    player.FileName = path;
    player.Open();
    auto quietFor = [&](int ms) {
        recorder.serverMixes(200);   // what was mixed before the command
        size_t from = recorder.sampleCount();
        recorder.serverMixes(ms);
        std::vector<int16_t> all = recorder.samples();
        return soundPart(std::vector<int16_t>(all.begin() + long(from), all.end()), MonitorRecorder::kChannels).empty();
    };

    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 300; }, 5000));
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
    std::string plain = tone("plain.mp3", 660, 800);
    std::string odd = dir.file("-my \"song\" 'n' \xe7\xe3o \xff\xfe (take 2).mp3");
    ASSERT_EQ(std::rename(plain.c_str(), odd.c_str()), 0);

    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    TMediaPlayer player;
    player.FileName = odd;
    openScanned(player);
    EXPECT_EQ(player.Length(), 800);
    EXPECT_TRUE(playToEnd(player));
    ASSERT_TRUE(recorder.serverMixes(300));
    std::vector<int16_t> sound = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    EXPECT_NEAR(dominantFrequency(sound, MonitorRecorder::kChannels, MonitorRecorder::kRate), 660.0, 660 * 0.02);
    player.Close();
}

// The block of `pactl list sink-inputs` that belongs to this program's stream.
std::string ourSinkInput(const std::string &listing)
{
    size_t at = 0;
    while ((at = listing.find("Sink Input #", at)) != std::string::npos) {
        size_t next = listing.find("Sink Input #", at + 1);
        std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("application.name = \"Corvanta\"") != std::string::npos)
            return block;
        at = next;
    }
    return {};
}

TEST_F(MediaPlayerTest, StreamSaysWhoItIsAndGoesToTheDefaultSink)
{
    // Another sink beside the default one, and another program's stream on the
    // default sink, so that only our own stream can satisfy what follows.
    MonitorRecorder other(MonitorRecorder::Sink::Own);
    ::unsetenv("PULSE_SINK");
    TMediaPlayer player;
    ASSERT_TRUE(playsPast(player, tone("t.mp3", 440, 3000), 100));

    std::string listing = programOutput({"pactl", "list", "sink-inputs"});
    std::string ours = ourSinkInput(listing);
    ASSERT_FALSE(ours.empty()) << listing;
    EXPECT_NE(ours.find("application.icon_name = \"io.github.corvanta.corvanta\""), std::string::npos) << ours;
    EXPECT_NE(ours.find("media.role = \"music\""), std::string::npos) << ours;
    std::string defaultSink = programOutput({"pactl", "get-default-sink"});
    while (!defaultSink.empty() && defaultSink.back() == '\n')
        defaultSink.pop_back();
    ASSERT_NE(defaultSink, other.sink());
    std::string index;
    std::string sinks = programOutput({"pactl", "list", "short", "sinks"});
    for (size_t line = 0; line < sinks.size();) {
        size_t end = sinks.find('\n', line);
        std::string row = sinks.substr(line, end - line);
        if (row.find("\t" + defaultSink + "\t") != std::string::npos)
            index = row.substr(0, row.find('\t'));
        line = end == std::string::npos ? sinks.size() : end + 1;
    }
    ASSERT_FALSE(index.empty()) << sinks;
    EXPECT_NE(ours.find("Sink: " + index + "\n"), std::string::npos) << ours;
}

TEST_F(MediaPlayerTest, ServerGoingAwayNeitherHangsNorCrashesAndOpenReconnects)
{
    std::string path = tone("t.mp3", 440, 1500);
    PrivateServerInUse server;
    if (!server.started())
        GTEST_SKIP() << server.whyNot();

    TMediaPlayer player;
    ASSERT_TRUE(playsPast(player, path, 300));

    server.kill();
    std::optional<TMediaPlayer::Failure> failure;
    ASSERT_TRUE(waitUntil([&] { return (failure = player.takeFailure()).has_value(); }, 10000));
    EXPECT_EQ(failure->text, "The connection to the sound server was lost");
    EXPECT_FALSE(failure->file);
    long first = player.Position();
    EXPECT_LT(first, player.Length());
    EXPECT_EQ(player.mode(), Mode::Stopped);

    // Commands on the broken stream do nothing and never wait.
    player.Pause();
    EXPECT_EQ(player.Position(), first) << "the position stops moving";
    EXPECT_FALSE(player.takeFailure().has_value()) << "reported once";

    // With the server back, Play connects again and goes on from where it was.
    server.start();
    player.Play();
    EXPECT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 60000));
    EXPECT_FALSE(player.takeFailure().has_value());
}

} // namespace

// ---- The engine's own rules, on an output driven by a fake clock ---------------

namespace {

class EngineTest : public ::testing::Test {
protected:
    // Opens a file and waits until its format is known and its length exact.
    void open(TMediaPlayer &player, const std::string &path, long exactMs)
    {
        player.FileName = path;
        player.Open();
        ASSERT_TRUE(FakeAudio::settle(player));
        ASSERT_TRUE(waitUntil([&] { return player.Length() == exactMs; }, 10000)) << player.Length();
    }
    ScratchDir dir;
    FakeAudio audio;
};

} // namespace

TEST_F(EngineTest, TheEndIsReachedOnlyWhenEverythingWasPlayed)
{
    TMediaPlayer player;
    open(player, makeToneMp3(dir.path(), "t.mp3", 440, 400), 400);
    player.Play();
    FakeAudio::settle(player);
    audio.advance(399);
    EXPECT_EQ(player.Position(), 399);
    EXPECT_EQ(player.mode(), Mode::Playing);
    audio.advance(1);
    EXPECT_EQ(player.Position(), 400);
    EXPECT_EQ(player.Length(), 400);
    EXPECT_EQ(player.mode(), Mode::Stopped);
    audio.advance(500);
    EXPECT_EQ(player.Position(), 400) << "the end holds";
    EXPECT_FALSE(player.takeFailure().has_value());
}

TEST_F(EngineTest, BeforeTheLengthIsKnownThePositionStaysShortOfIt)
{
    // Nothing to scan fast enough to matter here, but the rule holds at every read.
    TMediaPlayer player;
    player.FileName = makeToneMp3(dir.path(), "t.mp3", 440, 1000);
    player.Open();
    EXPECT_LT(player.Position(), player.Length());
    player.Play();
    FakeAudio::settle(player);
    for (int i = 0; i < 9; ++i) {
        audio.advance(100);
        const long position = player.Position();
        EXPECT_LT(position, player.Length()) << i;
    }
}

struct PauseCase { const char *name; long playedMs; };
class PauseAtTheEnd : public EngineTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseAtTheEnd, APausedTrackNeverReachesItsEndAndPlayLetsItReachIt)
{
    TMediaPlayer player;
    open(player, makeToneMp3(dir.path(), "t.mp3", 440, 400), 400);
    player.Play();
    FakeAudio::settle(player);
    audio.advance(GetParam().playedMs);
    player.Pause();   // pressed before anybody looked at the position
    audio.advance(1000);
    EXPECT_LT(player.Position(), player.Length());
    EXPECT_EQ(player.mode(), Mode::Paused);

    player.Play();
    audio.advance(1000);
    EXPECT_EQ(player.Position(), player.Length());
    EXPECT_EQ(player.Length(), 400);
}

INSTANTIATE_TEST_SUITE_P(Moments, PauseAtTheEnd,
                         ::testing::Values(PauseCase{"AtTheStart", 0}, PauseCase{"TenMillisecondsBefore", 390},
                                           PauseCase{"OneBefore", 399}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTest, ARefusedStreamIsAnOutputFailureReportedOnce)
{
    TMediaPlayer player;
    open(player, makeToneMp3(dir.path(), "t.mp3", 440, 400), 400);
    audio.refuseStreams("There is no sound output device");
    player.Play();
    FakeAudio::settle(player);
    std::optional<TMediaPlayer::Failure> failure = player.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "There is no sound output device");
    EXPECT_FALSE(failure->file);
    EXPECT_FALSE(player.takeFailure().has_value());
    EXPECT_EQ(player.mode(), Mode::Stopped);
    EXPECT_EQ(player.Position(), 0);

    // Once there is an output again, Play plays.
    audio.refuseStreams("");
    player.Play();
    FakeAudio::settle(player);
    audio.advance(400);
    EXPECT_EQ(player.Position(), player.Length());
    EXPECT_FALSE(player.takeFailure().has_value());
}

TEST_F(EngineTest, StopAndPlayGoOnFromThePositionHeard)
{
    TMediaPlayer player;
    open(player, makeToneMp3(dir.path(), "t.mp3", 440, 1000), 1000);
    player.Play();
    FakeAudio::settle(player);
    audio.advance(300);
    player.Stop();
    EXPECT_EQ(player.Position(), 300);
    audio.advance(300);
    EXPECT_EQ(player.Position(), 300);
    player.Play();
    FakeAudio::settle(player);
    audio.advance(200);
    EXPECT_EQ(player.Position(), 500);
    audio.advance(500);
    EXPECT_EQ(player.Position(), 1000);
    player.Play();   // at the end: from the start
    FakeAudio::settle(player);
    EXPECT_EQ(player.Position(), 0);
    audio.advance(100);
    EXPECT_EQ(player.Position(), 100);
}

TEST_F(EngineTest, AFileWhosePartsChangeRateCountsWhatIsPlayed)
{
    // One second each at 44.1, 22.05 and 48 kHz: three seconds at the first rate.
    std::string bytes;
    for (const char *rate : {"44100", "22050", "48000"}) {
        const std::string wav = dir.file(std::string(rate) + ".wav"), mp3 = dir.file(std::string(rate) + ".mp3");
        ASSERT_EQ(runProgram({"sox", "-n", "-r", rate, "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"}), 0);
        ASSERT_EQ(runProgram({"lame", "--quiet", "-t", "-b", "128", wav, mp3}), 0);
        bytes += readBytes(mp3);
    }
    writeBytes(dir.file("mixed.mp3"), bytes);
    TMediaPlayer player;
    player.FileName = dir.file("mixed.mp3");
    player.Open();
    // The length counts the parts at 22.05 and 48 kHz as they play at 44.1 kHz
    // (libmpg123's own count would say 2.6 s), so the bar moves all the way.
    ASSERT_TRUE(waitUntil([&] { return player.Length() > 2900; }, 10000)) << player.Length();
    const long early = player.Length();
    player.Play();
    FakeAudio::settle(player);
    long played = 0;
    while (player.mode() == Mode::Playing && played < 10000) {
        audio.advance(10);
        played += 10;
        ASSERT_TRUE(player.Position() < player.Length() || player.mode() == Mode::Stopped) << played;
    }
    EXPECT_EQ(player.Position(), player.Length());
    EXPECT_NEAR(early, player.Length(), 100) << "known before the end";
    EXPECT_NEAR(player.Length(), played, 10);
    // Each part brings its encoder's padding: a little more than three seconds.
    EXPECT_NEAR(player.Length(), 3000, 250);
}

TEST_F(MediaPlayerTest, TheOnlyOutputDeviceGoingAwaySaysSo)
{
    std::string path = tone("t.mp3", 440, 3000);
    PrivateServerInUse server;
    if (!server.started())
        GTEST_SKIP() << server.whyNot();

    TMediaPlayer player;
    ASSERT_TRUE(playsPast(player, path, 100));
    ASSERT_EQ(runProgram({"pactl", "unload-module", "module-null-sink"}, {"PULSE_SERVER=" + server.address()}), 0);

    std::optional<TMediaPlayer::Failure> failure;
    ASSERT_TRUE(waitUntil([&] { return (failure = player.takeFailure()).has_value(); }, 10000));
    EXPECT_EQ(failure->text, "There is no sound output device");
    EXPECT_FALSE(failure->file);
    EXPECT_EQ(player.mode(), Mode::Stopped);

    // Still none: Play says the same, once.
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return (failure = player.takeFailure()).has_value(); }, 10000));
    EXPECT_EQ(failure->text, "There is no sound output device");
}

// ---- A disk that does not answer --------------------------------------------

TEST_F(MediaPlayerTest, OpenNeverWaitsForTheDiskAndFilesHeldUpByItAreFew)
{
    const std::string folder = dir.path() + "/slow/";
    const std::string held = heldFile(folder), elsewhere = tone("b.mp3", 880, 400);
    TMediaPlayer::setHeldUpAfter(std::chrono::milliseconds(0)); // let go of means held up, here
    {
        DiskWatch disk(folder);
        disk.hold();
        TMediaPlayer player;
        ASSERT_TRUE(fourHeldUp(player, held, disk));

        // A fifth file fails at once rather than take one more thread.
        player.FileName = elsewhere;
        player.Open();
        player.waitUntilSettled();
        const std::optional<TMediaPlayer::Failure> failure = player.takeFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->text, "Cannot open \"" + elsewhere + "\": o disco não responde");
        EXPECT_FALSE(failure->missing);
        EXPECT_EQ(disk.waiting(), 4);
        EXPECT_EQ(disk.callsFrom(std::this_thread::get_id()), 0) << "nothing opened on the caller's thread";

        // Once the disk answers, files open again.
        disk.release();
        player.Close();
        ASSERT_TRUE(waitUntil(
            [&] {
                player.FileName = elsewhere;
                player.Open();
                player.waitUntilSettled();
                return !player.takeFailure().has_value();
            },
            10000));
        EXPECT_EQ(player.takeEarlierFailures().size(), 0u) << "files let go of before they failed say nothing";
    }
    TMediaPlayer::setHeldUpAfter(std::chrono::milliseconds(2000));
}

// A file on a disk that never answers (a hung network share) gives no sound:
// after a while it fails with the disk's word, as a file that does not play.
TEST_F(MediaPlayerTest, AFileThatNeverAnswersFailsWithTheDisksWord)
{
    const std::string folder = dir.path() + "/slow/";
    const std::string held = heldFile(folder);
    TMediaPlayer::setNoAnswerAfter(std::chrono::milliseconds(100));
    {
        DiskWatch disk(folder);
        disk.hold();
        TMediaPlayer player;
        player.FileName = held;
        player.Open();
        player.Play();
        ASSERT_TRUE(waitUntil([&] { return player.failurePending(); }, 10000));
        const std::optional<TMediaPlayer::Failure> failure = player.takeFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->text, "Cannot open \"" + held + "\": o disco não responde");
        EXPECT_TRUE(failure->file);
        EXPECT_FALSE(failure->missing);
        EXPECT_EQ(player.mode(), Mode::NotOpen);
        EXPECT_EQ(disk.waiting(), 1);
        player.Close();
    }
    TMediaPlayer::setNoAnswerAfter(std::chrono::seconds(5));
}

TEST_F(MediaPlayerTest, AFileOpenedWhileFourAreHeldUpStartsOnceOneOfThemEnds)
{
    const std::string folder = dir.path() + "/slow/";
    const std::string held = heldFile(folder), elsewhere = tone("b.mp3", 880, 400);
    DiskWatch disk(folder);
    disk.hold();
    TMediaPlayer player;
    ASSERT_TRUE(fourHeldUp(player, held, disk));
    player.FileName = elsewhere;
    player.Open(); // its thread waits: four are at work on the disk already
    player.Play();
    EXPECT_EQ(disk.waiting(), 4);
    disk.release();
    EXPECT_TRUE(waitUntil([&] { return player.Length() == 400 && player.Position() > 0; }, 10000))
        << "the waiting file starts and plays once the disk lets the others go";
    EXPECT_FALSE(player.takeFailure().has_value());
}

TEST_F(MediaPlayerTest, FilesLetGoOfAreClosedAwayFromTheCaller)
{
    TMediaPlayer player;
    closesEachFileAwayFromTheCaller(player, threeTones(dir.path()), [&] {
        std::optional<int> entry;
        waitUntil([&] { return (entry = player.takeTrackChange()).has_value(); }, 20000);
        return entry;
    });
}

// A seek moves the track heard: playing, it plays on from there; paused, it
// stays paused there; stopped, Play starts there; past the end, the track
// ends and what follows it plays, as at the end.
TEST_F(EngineTest, ASeekMovesThePositionAndKeepsTheState)
{
    struct Case {
        const char *name;
        Mode before;
        long to;
        long after100;   // the position 100 ms later (resumed or played, if need be)
        Mode mode;       // right after the seek
    };
    for (const Case &c : {Case{"playing", Mode::Playing, 700, 800, Mode::Playing},
                          Case{"back", Mode::Playing, 100, 200, Mode::Playing},
                          Case{"paused", Mode::Paused, 700, 800, Mode::Paused},
                          Case{"stopped", Mode::Stopped, 700, 800, Mode::Stopped}}) {
        SCOPED_TRACE(c.name);
        TMediaPlayer player;
        open(player, makeToneMp3(dir.path(), "t.mp3", 440, 1000), 1000);
        player.Play();
        ASSERT_TRUE(FakeAudio::settle(player));
        audio.advance(300);
        if (c.before == Mode::Paused)
            player.Pause();
        if (c.before == Mode::Stopped)
            player.Stop();
        player.Seek(c.to);
        EXPECT_EQ(player.Position(), c.to);
        EXPECT_EQ(player.mode(), c.mode);
        if (c.mode != Mode::Playing)
            player.Play();
        ASSERT_TRUE(FakeAudio::settle(player));
        audio.advance(100);
        EXPECT_EQ(player.Position(), c.after100);
    }
}

TEST_F(EngineTest, ASeekPastTheEndEndsTheTrackAndWhatFollowsPlaysOn)
{
    TMediaPlayer player;
    const std::string next = makeToneMp3(dir.path(), "next.mp3", 660, 400);
    open(player, makeToneMp3(dir.path(), "t.mp3", 440, 1000), 1000);
    player.Play();
    player.SetNext({{1, next}});
    ASSERT_TRUE(FakeAudio::settle(player));
    audio.advance(100);
    player.Seek(5000);
    ASSERT_TRUE(FakeAudio::settle(player));
    audio.advance(50);
    EXPECT_EQ(player.takeTrackChange(), 1);
    EXPECT_EQ(player.Position(), 50);
    EXPECT_EQ(player.Length(), 400);
}

// Reading fails part-way through (a drive pulled out, a share lost): what was
// read plays to its end, then the file fails with the system's word for it.
TEST_F(EngineTest, AFileThatCannotBeReadToItsEndPlaysUpToTheDamageThenFails)
{
    TMediaPlayer player;
    const std::string path = makeToneMp3(dir.path(), "damaged.mp3", 440, 4000);
    ReadFault fault("damaged.mp3", EIO, 60000); // 128 kbit/s: about 3.7 s in
    player.FileName = path;
    player.Open();
    player.Play();
    ASSERT_TRUE(FakeAudio::settle(player));
    audio.advance(3000);
    EXPECT_FALSE(player.failurePending()) << "what was read plays first";
    EXPECT_EQ(player.mode(), Mode::Playing);
    for (int i = 0; i < 20 && !player.failurePending(); ++i)
        audio.advance(100);
    EXPECT_GE(player.Position(), 3600) << "heard up to the damage";
    const std::optional<TMediaPlayer::Failure> failure = player.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "Cannot read \"" + path + "\": Input/output error");
    EXPECT_TRUE(failure->file);
    EXPECT_FALSE(failure->missing);
}

TEST_F(EngineTest, FilesLetGoOfAreClosedAwayFromTheCaller)
{
    TMediaPlayer player;
    closesEachFileAwayFromTheCaller(player, threeTones(dir.path()), [&] {
        std::optional<int> entry;
        for (int i = 0; i < 100 && !(entry = player.takeTrackChange()); ++i) {
            FakeAudio::settle(player);
            audio.advance(20);
        }
        return entry;
    });
}
