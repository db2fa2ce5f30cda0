// The decoder on its own, without a sound server: awkward files decode to
// exactly the length they claim, so a track's end is always reached.
#include "AudioFixtures.h"
#include "Mp3Decoder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Writes one second of a 440 Hz sine with sox and encodes it with lame. The checks are EXPECT
// because an ASSERT cannot be used in a function that returns a value.
std::string toneMp3(const ScratchDir &dir, const std::string &name, int channels)
{
    const std::string wav = dir.file(name + ".wav"), mp3 = dir.file(name + ".mp3");
    EXPECT_EQ(runProgram({"sox", "-n", "-r", "44100", "-c", std::to_string(channels), wav, "synth", "1", "sine", "440"}), 0);
    EXPECT_EQ(runProgram({"lame", "--quiet", "-b", "128", wav, mp3}), 0);
    return mp3;
}

// Reads until the decoder sets end and returns the sum. Bytes that come with the last read are
// counted too, since end is tested only after they were added.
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
    // MP3 frames follow one another without an outer container, so two files joined byte by byte
    // still decode. Both orders are tried, as the first part decides the format.
    for (const auto &[name, bytes] : {std::pair{"mono-then-stereo", mono + stereo}, std::pair{"stereo-then-mono", stereo + mono}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(std::string(name) + ".mp3");
        writeBytes(path, bytes);
        Mp3Decoder decoder(path);
        // Every sample comes out in the first part's format, so the track plays at its speed.
        EXPECT_EQ(decodedBytes(decoder), static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes());
        // Two parts of one second each. Stereo samples passed on as if they were mono would last 2
        // s instead of 1 and push the total to about 3.
        EXPECT_NEAR(static_cast<double>(decoder.totalSamples()) / decoder.rate(), 2.0, 0.1);
    }
}

namespace {

struct OddFile {
    const char *name;
    std::vector<std::string> lame; // encoder options
    std::string before;            // bytes put before the audio
    // gtest finds this function by its argument type and prints the name instead of dumping the
    // bytes, of which one case holds 300000.
    friend void PrintTo(const OddFile &f, std::ostream *os) { *os << f.name; }
};

// An ID3v2 tag of `size` bytes of text.
std::string id3v2Tag(size_t size)
{
    // size counts the whole tag, so it must be above 20: ten bytes for the tag header and ten for
    // the frame header.
    std::string tag = "ID3";
    tag += std::string("\x03\x00\x00", 3);
    const size_t body = size - 10;
    // Seven bits go into each byte, so the top bit stays clear. For a size of 300000 the body is
    // 299990, written as 00 12 27 56.
    for (int shift : {21, 14, 7, 0})
        tag += static_cast<char>((body >> shift) & 0x7f); // sync-safe size
    std::string frame = "TXXX";
    const size_t frameBody = body - 10;
    // The frame size uses all eight bits, unlike the tag size: 299980 becomes 00 04 93 cc.
    for (int shift : {24, 16, 8, 0})
        frame += static_cast<char>((frameBody >> shift) & 0xff);
    // The length is given because the string would otherwise end at the first zero byte.
    frame += std::string("\x00\x00", 2);
    frame += std::string(frameBody, 'x');
    return tag + frame;
}

class OddFiles : public ::testing::TestWithParam<OddFile> {};

} // namespace

TEST_P(OddFiles, DecodeToExactlyTheirLength)
{
    const OddFile &odd = GetParam();
    ScratchDir dir;
    const std::string wav = dir.file("t.wav"), mp3 = dir.file("t.mp3");
    ASSERT_EQ(runProgram({"sox", "-n", "-r", "44100", "-c", "2", wav, "synth", "1.5", "sine", "300-900"}), 0);
    std::vector<std::string> command{"lame", "--quiet"};
    command.insert(command.end(), odd.lame.begin(), odd.lame.end());
    command.insert(command.end(), {wav, mp3});
    ASSERT_EQ(runProgram(command), 0);
    // The file is read in full before writeBytes is called, so it can be overwritten with its own
    // content behind the prefix.
    writeBytes(mp3, odd.before + readBytes(mp3));

    Mp3Decoder decoder(mp3);
    EXPECT_NEAR(static_cast<double>(decoder.totalSamples()) / decoder.rate(), 1.5, 0.1);
    EXPECT_EQ(decodedBytes(decoder), static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes());
}

// The -t option leaves out the header that states a VBR file's length. The 0x55 bytes cannot be
// taken for the start of a frame, which needs a 0xff byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddFiles,
    ::testing::Values(OddFile{"Cbr", {"-b", "128"}, ""},
                      OddFile{"VbrWithoutXingHeader", {"-V2", "-t"}, ""},
                      OddFile{"FreeFormat", {"--freeformat", "-b", "200"}, ""},
                      OddFile{"LargeId3v2Tag", {"-b", "128"}, id3v2Tag(300000)},
                      OddFile{"GarbageBeforeTheFirstFrame", {"-b", "128"}, std::string(5000, '\x55')}),
    [](const auto &info) { return std::string(info.param.name); });
