// One run of sound across tracks on the test server, recorded from the sink's
// monitor: the tracks that follow each other are heard with no silence between
// (short ones, and one of another format, too), a change of what follows
// leaves the track heard whole, and Pause just after a join holds the track
// heard.
#include "AudioFixtures.h"
#include "MediaPlayer.h"
#include "ReadFaults.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <cstdio>
#include <optional>

namespace {

constexpr int kRate = MonitorRecorder::kRate;
constexpr int kChannels = MonitorRecorder::kChannels;

// The longest run of frames in which every channel stays under the threshold.
size_t longestQuiet(const std::vector<int16_t> &interleaved, int threshold = 1000)
{
    size_t longest = 0, run = 0;
    for (size_t i = 0; i + size_t(kChannels) <= interleaved.size(); i += size_t(kChannels)) {
        bool quiet = true;
        for (int c = 0; c < kChannels; ++c)
            quiet = quiet && std::abs(interleaved[i + size_t(c)]) < threshold;
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

long framesToMs(size_t frames) { return long(frames * 1000 / kRate); }

// The frames [fromMs, toMs) of a recording.
std::vector<int16_t> slice(const std::vector<int16_t> &heard, long fromMs, long toMs)
{
    const size_t from = std::min(heard.size(), size_t(fromMs) * kRate / 1000 * kChannels);
    const size_t to = std::min(heard.size(), size_t(toMs) * kRate / 1000 * kChannels);
    return {heard.begin() + long(from), heard.begin() + long(to)};
}

class Gapless : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        listen();
    }
    // A recorder of a sink of its own, and a player made afterwards, which plays to it.
    void listen()
    {
        player.reset();
        recorder.emplace(MonitorRecorder::Sink::Own);
        player = std::make_unique<TMediaPlayer>();
    }
    std::string tone(const std::string &name, int hz, int ms, int rate = 44100)
    {
        return makeToneMp3(dir.path(), name, hz, ms, rate);
    }
    // Plays `first`, with `next` following it, and waits until everything has
    // been heard (each crossing taken in turn).
    void playAll(const std::string &first, const std::vector<TMediaPlayer::Next> &next)
    {
        player->FileName = first;
        player->Open();
        player->Play();
        player->SetNext(next);
        for (const TMediaPlayer::Next &n : next) {
            std::optional<int> crossed;
            ASSERT_TRUE(waitUntil([&] { return (crossed = player->takeTrackChange()).has_value(); }, 20000))
                << "entry " << n.entry << " was never heard";
            EXPECT_EQ(crossed, n.entry);
        }
        ASSERT_TRUE(waitUntil([&] { return player->Position() == player->Length(); }, 20000)) << "the last did not end";
        player->SetNext({});
    }
    // What was heard, from the first sound to the last.
    std::vector<int16_t> heard()
    {
        EXPECT_TRUE(recorder->serverMixes(100));
        return soundPart(recorder->samples(), kChannels);
    }

    ScratchDir dir;
    std::optional<MonitorRecorder> recorder;
    std::unique_ptr<TMediaPlayer> player;
};

} // namespace

// Tracks one after another are heard as one sound: ordinary ones, short ones
// (each shorter than the server holds), and a very short one between two.
TEST_F(Gapless, TracksThatFollowEachOtherAreHeardWithNoSilenceBetween)
{
    struct Case {
        const char *name;
        std::vector<int> ms;
    };
    for (const Case &c : {Case{"two", {700, 700}}, Case{"eight short", {400, 400, 400, 400, 400, 400, 400, 400}},
                          Case{"a tenth of a second between", {700, 100, 700}}}) {
        SCOPED_TRACE(c.name);
        listen();
        std::vector<TMediaPlayer::Next> next;
        long total = 0;
        for (size_t i = 0; i < c.ms.size(); ++i) {
            total += c.ms[i];
            const std::string path = tone(std::string(c.name) + std::to_string(i) + ".mp3", 440, c.ms[i]);
            if (i > 0)
                next.push_back({int(i), path});
        }
        playAll(dir.file(std::string(c.name) + "0.mp3"), next);
        const std::vector<int16_t> sound = heard();
        // Every track whole (a few frames of the first may be lost as the sink starts).
        EXPECT_NEAR(framesToMs(sound.size() / kChannels), total, 10);
        // A sine at half scale stays under the threshold for a frame or two where
        // it crosses zero; a gap between the tracks would be tens of milliseconds.
        EXPECT_LE(longestQuiet(sound), 4u);
        std::printf("%s: longest quiet %zu frames\n", c.name, longestQuiet(sound));
    }
}

// A track of another rate, or of another channel count, follows with next to
// no silence, each heard at its own pitch.
TEST_F(Gapless, AChangeOfFormatAddsNextToNoSilenceAndEachKeepsItsPitch)
{
    struct Case {
        const char *name;
        int rate, channels;
    };
    for (const Case &c : {Case{"48 kHz", 48000, 2}, Case{"mono", 44100, 1}}) {
        SCOPED_TRACE(c.name);
        listen();
        const std::string second = makeToneMp3(dir.path(), std::string(c.name) + ".mp3", 660, 700, c.rate, c.channels);
        playAll(tone("first.mp3", 440, 700), {{1, second}});
        const std::vector<int16_t> sound = heard();
        EXPECT_NEAR(framesToMs(sound.size() / kChannels), 1400, 60);
        EXPECT_LE(framesToMs(longestQuiet(sound)), 50);
        EXPECT_NEAR(dominantFrequency(slice(sound, 100, 600), kChannels, kRate), 440, 5);
        EXPECT_NEAR(dominantFrequency(slice(sound, 900, 1300), kChannels, kRate), 660, 7);
        std::printf("%s after 44.1 kHz stereo: %ld ms of silence at the join\n", c.name,
                    framesToMs(longestQuiet(sound)));
    }
}

// A change of what follows in the track's last 0.3 s: the track heard plays to
// its last sample and the new next one follows it; what had been readied
// before is never heard. The new one is opened and decoded only now, which on
// an idle machine takes a few milliseconds (no silence at all); a busy one
// (the sanitizer builds beside the suites) may keep the decoder waiting for
// the processor, so the silence allowed is what a change in a track's last
// second may cost.
TEST_F(Gapless, ANewNextInTheLastMomentsLeavesTheTrackWholeAndFollowsIt)
{
    const std::string readied = tone("readied.mp3", 880, 700);
    const std::string chosen = tone("chosen.mp3", 660, 700);
    player->FileName = tone("first.mp3", 440, 700);
    player->Open();
    player->Play();
    player->SetNext({{1, readied}});
    ASSERT_TRUE(waitUntil([&] { return player->Position() >= 420; }, 20000)) << "the first did not play";
    player->SetNext({{2, chosen}});
    std::optional<int> crossed;
    ASSERT_TRUE(waitUntil([&] { return (crossed = player->takeTrackChange()).has_value(); }, 20000));
    EXPECT_EQ(crossed, 2);
    ASSERT_TRUE(waitUntil([&] { return player->Position() == player->Length(); }, 20000));
    const std::vector<int16_t> sound = heard();
    const long quiet = framesToMs(longestQuiet(sound));
    EXPECT_LE(quiet, 150);
    EXPECT_NEAR(framesToMs(sound.size() / kChannels), 1400 + quiet, 10) << "both whole";
    EXPECT_NEAR(dominantFrequency(slice(sound, 100, 650), kChannels, kRate), 440, 5);
    EXPECT_NEAR(dominantFrequency(slice(sound, 750 + quiet, 1350 + quiet), kChannels, kRate), 660, 5);
    std::printf("a new next 0.28 s before the end: %ld ms of silence at the join\n", quiet);
}

// Pause 150 ms into the track that followed holds it: the sound stops where
// the position stood when Pause was pressed.
TEST_F(Gapless, PauseJustAfterAJoinSilencesTheTrackHeard)
{
    const std::string second = tone("second.mp3", 660, 2000);
    player->FileName = tone("first.mp3", 440, 700);
    player->Open();
    player->Play();
    player->SetNext({{1, second}});
    ASSERT_TRUE(waitUntil([&] { return player->takeTrackChange().has_value(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return player->Position() >= 150; }, 20000));
    player->Pause();
    const long pausedAt = player->Position();
    EXPECT_EQ(player->mode(), TMediaPlayer::Mode::Paused);
    ASSERT_TRUE(recorder->serverMixes(500));
    const std::vector<int16_t> sound = heard();
    const long secondHeard = framesToMs(sound.size() / kChannels) - 700;
    EXPECT_GE(secondHeard, pausedAt - 10);
    EXPECT_LE(secondHeard, pausedAt + 50) << "the sound went on after Pause";
    EXPECT_EQ(player->Position(), pausedAt);
}

namespace {

// A file of `seconds` one-second steps, step i a sine of 200 + 100 i Hz,
// encoded by lame with `encoding` ("-b 192", "-V2", ...).
std::string makeSteps(const std::string &dir, const std::string &name, int seconds, const std::string &encoding)
{
    std::vector<std::string> sox = {"sox"};
    for (int i = 0; i < seconds; ++i) {
        const std::string step = dir + "/step" + std::to_string(i) + ".wav";
        if (runProgram({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", step, "synth", "1", "sine",
                        std::to_string(200 + 100 * i), "vol", "0.5"})
            != 0)
            throw std::runtime_error("sox could not make " + step);
        sox.push_back(step);
    }
    const std::string wav = dir + "/" + name + ".wav", mp3 = dir + "/" + name;
    sox.push_back(wav);
    std::vector<std::string> lame = {"lame", "--quiet"};
    for (size_t at = 0, next; at < encoding.size(); at = next + 1) {
        next = std::min(encoding.find(' ', at), encoding.size());
        lame.push_back(encoding.substr(at, next - at));
    }
    lame.insert(lame.end(), {wav, mp3});
    if (runProgram(sox) != 0 || runProgram(lame) != 0)
        throw std::runtime_error("could not make " + mp3);
    return mp3;
}

// Where in a recording (ms), from `fromMs` on, the first 20 ms stretch of a
// tone of `hz` begins; -1 when there is none.
long firstHeard(const std::vector<int16_t> &heard, int hz, long fromMs)
{
    const long end = long(heard.size() / kChannels * 1000 / kRate) - 20;
    for (long t = fromMs; t < end; ++t)
        if (std::abs(dominantFrequency(slice(heard, t, t + 20), kChannels, kRate) - hz) < 30)
            return t;
    return -1;
}

// Where in a recording (ms) the quiet stretches of at least `ms` end.
std::vector<long> quietEnds(const std::vector<int16_t> &heard, long ms)
{
    std::vector<long> ends;
    size_t run = 0;
    for (size_t i = 0; i + kChannels <= heard.size(); i += kChannels) {
        const bool quiet = std::abs(heard[i]) < 1000 && std::abs(heard[i + 1]) < 1000;
        if (!quiet && run >= size_t(ms) * kRate / 1000)
            ends.push_back(long(i / kChannels * 1000 / kRate));
        run = quiet ? run + 1 : 0;
    }
    return ends;
}

} // namespace

// The position goes on with the sound from the start, and again after a
// pause: when the third second's tone is first heard, it has reached it.
TEST_F(Gapless, AfterAPauseThePositionGoesOnWithTheSound)
{
    player->FileName = makeSteps(dir.path(), "steps.mp3", 5, "-b 192");
    player->Open();
    player->Play();
    ASSERT_TRUE(waitUntil([&] { return player->Position() >= 500; }, 20000));
    player->Pause();
    ASSERT_LT(player->Position(), 1000) << "the position stood still at the start, then jumped";
    ASSERT_TRUE(recorder->serverMixes(200));
    player->Play();
    ASSERT_TRUE(waitUntil([&] { return firstHeard(recorder->samples(), 400, 0) >= 0; }, 20000));
    EXPECT_GE(player->Position(), 1950) << "the position stood still after Pause and Play";
}

// A file the disk fails under part-way (a drive pulled, a share lost) on
// the server: what was read is heard, then the file fails, and the file told
// to follow it is not heard: the owner goes on from the failure.
TEST_F(Gapless, NothingFollowsAFileTheDiskFailedUnder)
{
    const std::string damaged = tone("damaged.mp3", 440, 2000);
    const std::string next = tone("next.mp3", 660, 700);
    ReadFault fault("damaged.mp3", EIO, 10000); // 128 kbit/s: about 0.6 s in
    player->FileName = damaged;
    player->Open();
    player->Play();
    player->SetNext({{1, next}});
    ASSERT_TRUE(waitUntil([&] { return player->failurePending(); }, 20000)) << "the file never failed";
    player->SetNext({{1, next}}); // told again after the failure, as the window does at a tick
    const std::optional<TMediaPlayer::Failure> failure = player->takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, "Cannot read \"" + damaged + "\": Input/output error");
    EXPECT_FALSE(player->takeTrackChange().has_value()) << "the next file was heard";
    const std::vector<int16_t> sound = heard();
    const long heardMs = framesToMs(sound.size() / kChannels);
    EXPECT_GT(heardMs, 300) << "what was read before the damage was not heard";
    EXPECT_LT(heardMs, 1000) << "more than the file's readable part was heard";
}

// A seek to 10.0 s of a file whose tone changes every second: the sound that
// follows is the eleventh second's, and the change to the twelfth comes a
// second later, within 30 ms; constant and variable bit rates alike, with
// the encoder's header or without it (-t).
class Seeks : public Gapless, public ::testing::WithParamInterface<const char *> {};

TEST_P(Seeks, AreHeardWhereTheyWereAskedFor)
{
    player->FileName = makeSteps(dir.path(), "steps.mp3", 13, GetParam());
    player->Open();
    player->Play();
    ASSERT_TRUE(waitUntil([&] { return player->Position() >= 300; }, 20000));
    player->Seek(10000);
    ASSERT_TRUE(waitUntil([&] { return player->Position() >= 11400; }, 20000));
    player->Stop();
    const std::vector<int16_t> sound = heard();
    // Where the eleventh second's tone begins to be heard, and the twelfth's.
    const long from = firstHeard(sound, 1200, 0);
    ASSERT_GE(from, 0) << "the eleventh second was never heard";
    EXPECT_NEAR(dominantFrequency(slice(sound, from + 100, from + 900), kChannels, kRate), 1200, 12);
    const long change = firstHeard(sound, 1300, from);
    ASSERT_GE(change, 0) << "the twelfth second was never heard";
    EXPECT_NEAR(change - from, 1000, 30);
    std::printf("seek to 10.0 s, lame %s: the next second heard %+ld ms from where it should\n", GetParam(),
                change - from - 1000);
}

INSTANTIATE_TEST_SUITE_P(Encodings, Seeks, ::testing::Values("-b 192", "-V2", "-V2 -t"),
                         [](const auto &info) {
                             const std::string name = info.param;
                             return name == "-b 192" ? std::string("Cbr")
                                                     : name == "-V2" ? std::string("VbrWithHeader") : "VbrWithoutHeader";
                         });

// A seek into a track's last seconds: what follows it still joins it with no
// silence.
TEST_F(Gapless, AfterASeekNearTheEndTheNextStillJoins)
{
    const std::string next = tone("next.mp3", 660, 700);
    player->FileName = tone("first.mp3", 440, 3000);
    player->Open();
    player->Play();
    player->SetNext({{1, next}});
    ASSERT_TRUE(waitUntil([&] { return player->Position() >= 200; }, 20000));
    player->Seek(1500);
    ASSERT_TRUE(waitUntil([&] { return player->takeTrackChange().has_value(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return player->Position() == player->Length(); }, 20000));
    const std::vector<int16_t> sound = heard();
    EXPECT_LE(quietEnds(sound, 3).size(), 1u) << "no quiet but the seek's own";
    const std::vector<long> gaps = quietEnds(sound, 3);
    const long from = gaps.empty() ? 200 : gaps.front();
    EXPECT_NEAR(framesToMs(sound.size() / kChannels) - from, 1500 + 700, 15);
}
