// The decoder on its own, without a sound server: files whose format changes.
#include "AudioFixtures.h"
#include "Mp3Decoder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

std::string toneMp3(const ScratchDir &dir, const std::string &name, int channels)
{
    const std::string wav = dir.file(name + ".wav"), mp3 = dir.file(name + ".mp3");
    EXPECT_EQ(runProgram({"sox", "-n", "-r", "44100", "-c", std::to_string(channels), wav, "synth", "1", "sine", "440"}), 0);
    EXPECT_EQ(runProgram({"lame", "--quiet", "-b", "128", wav, mp3}), 0);
    return mp3;
}

size_t decodedBytes(Mp3Decoder &decoder)
{
    std::vector<char> buffer(4096 * 3 + 1); // an odd size: reads end mid-frame
    size_t total = 0;
    bool end = false;
    while (!end)
        total += decoder.read(buffer.data(), buffer.size(), end);
    return total;
}

} // namespace

TEST(Mp3Decoder, AChannelCountThatChangesPartWayKeepsTheFirstFormat)
{
    ScratchDir dir;
    const std::string mono = readBytes(toneMp3(dir, "mono", 1));
    const std::string stereo = readBytes(toneMp3(dir, "stereo", 2));
    for (const auto &[name, bytes] : {std::pair{"mono-then-stereo", mono + stereo}, std::pair{"stereo-then-mono", stereo + mono}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(std::string(name) + ".mp3");
        writeBytes(path, bytes);
        Mp3Decoder decoder(path);
        // Every sample comes out in the first part's format, so the track plays at its speed.
        EXPECT_EQ(decodedBytes(decoder), static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes());
        EXPECT_NEAR(static_cast<double>(decoder.totalSamples()) / decoder.rate(), 2.0, 0.1);
    }
}
