// Two tracks joined on the test server: the second readied behind the first is
// heard from the first's last sample on, in the same stream, with no silence.
#include "AudioFixtures.h"
#include "MediaPlayer.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The longest run of frames in which every channel stays under the threshold.
size_t longestQuiet(const std::vector<int16_t> &interleaved, int channels, int threshold = 1000)
{
    size_t longest = 0, run = 0;
    for (size_t i = 0; i + size_t(channels) <= interleaved.size(); i += size_t(channels)) {
        bool quiet = true;
        for (int c = 0; c < channels; ++c)
            quiet = quiet && std::abs(interleaved[i + size_t(c)]) < threshold;
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

TEST(Gapless, TwoJoinedTonesAreHeardAsOneWithNoSilenceBetween)
{
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
    ScratchDir dir;
    const std::string first = makeToneMp3(dir.path(), "first.mp3", 440, 700);
    const std::string second = makeToneMp3(dir.path(), "second.mp3", 660, 700);
    MonitorRecorder recorder(MonitorRecorder::Sink::Own);
    TMediaPlayer player;
    player.FileName = first;
    player.Open();
    player.Play();
    ASSERT_TRUE(waitUntil([&] { return player.Position() > 0; }, 20000)) << "the first did not play";
    player.PrepareNext(second);
    ASSERT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 20000));
    player.FileName = second;
    player.Open(); // takes over the second as it plays
    player.Play();
    EXPECT_EQ(player.mode(), TMediaPlayer::Mode::Playing);
    ASSERT_TRUE(waitUntil([&] { return player.Position() == player.Length(); }, 20000)) << "the second did not end";
    EXPECT_EQ(player.Length(), 700);
    ASSERT_TRUE(recorder.serverMixes(100));

    const std::vector<int16_t> heard = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    const size_t frames = heard.size() / MonitorRecorder::kChannels;
    // Both tones whole (a few frames of the first may be lost as the sink starts).
    EXPECT_GT(frames, size_t(MonitorRecorder::kRate * 1.39));
    EXPECT_LT(frames, size_t(MonitorRecorder::kRate * 1.41));
    // A sine at half scale stays under the threshold for a frame or two where
    // it crosses zero; a gap between the tracks would be tens of milliseconds.
    EXPECT_LE(longestQuiet(heard, MonitorRecorder::kChannels), 4u);
}
