// The decoder on its own, without a sound server: awkward files decode to
// exactly the length they claim, so a track's end is always reached.
#include "AudioFixtures.h"
#include "Id3Fixtures.h"
#include "Mp3Decoder.h"
#include "PeakMemory.h"
#include "PlatformError.h"
#include "ReadFaults.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <unistd.h>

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

namespace {

struct OddFile {
    const char *name;
    std::vector<std::string> lame; // encoder options
    std::string before;            // bytes put before the audio
    friend void PrintTo(const OddFile &f, std::ostream *os) { *os << f.name; }
};

// An ID3v2 tag of `size` bytes of text.
std::string id3v2Tag(size_t size)
{
    std::string tag = "ID3";
    tag += std::string("\x03\x00\x00", 3);
    const size_t body = size - 10;
    for (int shift : {21, 14, 7, 0})
        tag += static_cast<char>((body >> shift) & 0x7f); // sync-safe size
    std::string frame = "TXXX";
    const size_t frameBody = body - 10;
    for (int shift : {24, 16, 8, 0})
        frame += static_cast<char>((frameBody >> shift) & 0xff);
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
    writeBytes(mp3, odd.before + readBytes(mp3));

    Mp3Decoder decoder(mp3);
    EXPECT_NEAR(static_cast<double>(decoder.totalSamples()) / decoder.rate(), 1.5, 0.1);
    EXPECT_EQ(decodedBytes(decoder), static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddFiles,
    ::testing::Values(OddFile{"Cbr", {"-b", "128"}, ""},
                      OddFile{"VbrWithoutXingHeader", {"-V2", "-t"}, ""},
                      OddFile{"FreeFormat", {"--freeformat", "-b", "200"}, ""},
                      OddFile{"LargeId3v2Tag", {"-b", "128"}, id3v2Tag(300000)},
                      OddFile{"GarbageBeforeTheFirstFrame", {"-b", "128"}, std::string(5000, '\x55')}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// Bytes no encoder wrote, the same on every run.
std::string randomBytes(size_t n)
{
    std::mt19937 random(7);
    std::string bytes(n, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A 10 s tone at 128 kbit/s (16000 bytes a second), made once for the suite.
class DamageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<ScratchDir>();
        tone = readBytes(makeToneMp3(dir->path(), "tone.mp3", 440, 10000));
    }
    static void TearDownTestSuite() { dir.reset(); }
    static inline std::unique_ptr<ScratchDir> dir;
    static inline std::string tone;
};

struct Damage {
    const char *name;
    double at;         // where it starts, as a share of the tone's bytes
    std::string bytes; // what is put there
    bool overwrite;    // in place of as many bytes of audio, else inserted
    double seconds;    // what is left to hear
    friend void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }
};

class DamagedFiles : public DamageTest, public ::testing::WithParamInterface<Damage> {};

} // namespace

// Playback goes on past damage, where intact frames follow; the exact length
// is what is delivered, so the player's scan and playback meet at the end.
TEST_P(DamagedFiles, PlayOnPastTheDamage)
{
    const Damage &d = GetParam();
    const auto cut = static_cast<size_t>(d.at * static_cast<double>(tone.size()));
    const std::string path = dir->file(std::string(d.name) + ".mp3");
    writeBytes(path, tone.substr(0, cut) + d.bytes + tone.substr(d.overwrite ? cut + d.bytes.size() : cut));

    Mp3Decoder decoder(path);
    const int64_t total = decoder.totalSamples();
    EXPECT_NEAR(static_cast<double>(total) / decoder.rate(), d.seconds, 0.1);
    // Delivered to the sample what the scan counted, with none of the damage
    // played as noise: nothing louder than the tone (at half of full scale).
    std::vector<int16_t> pcm(static_cast<size_t>(total) * 2 + 65536);
    size_t bytes = 0;
    bool end = false;
    while (!end && bytes < pcm.size() * 2)
        bytes += decoder.read(reinterpret_cast<char *>(pcm.data()) + bytes, std::min<size_t>(12289, pcm.size() * 2 - bytes), end);
    EXPECT_TRUE(end);
    EXPECT_TRUE(decoder.failure().empty());
    EXPECT_EQ(bytes, static_cast<size_t>(total) * decoder.frameBytes());
    pcm.resize(bytes / 2);
    int loudest = 0;
    for (int16_t v : pcm)
        loudest = std::max(loudest, std::abs(int(v)));
    EXPECT_LT(loudest, 20000);

    // A decoder that has not been past the damage yet seeks beyond it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Mp3Decoder fresh(fd, path, false);
        ASSERT_TRUE(fresh.seek(total - decoder.rate()));
        EXPECT_EQ(decodedBytes(fresh), static_cast<size_t>(decoder.rate()) * decoder.frameBytes());
    }
    ::close(fd);
    // And one that has been, back and forth across it.
    for (int64_t target : {total - decoder.rate() / 2, int64_t(decoder.rate()), int64_t(0)}) {
        ASSERT_TRUE(decoder.seek(target));
        EXPECT_EQ(decodedBytes(decoder), static_cast<size_t>(total - target) * decoder.frameBytes()) << target;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Values(Damage{"RandomBytesInserted", 0.3, randomBytes(200000), false, 10.0},
                      Damage{"AFewKilobytesInserted", 0.3, randomBytes(3000), false, 10.0},
                      Damage{"ZerosInserted", 0.5, std::string(100000, '\0'), false, 10.0},
                      Damage{"AudioOverwritten", 0.3, randomBytes(48000), true, 7.0},
                      Damage{"DamageAfterTheLastFrame", 1.0, randomBytes(50000), false, 10.0}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct ReadErrorCase {
    const char *name;
    int error;
    bool whilePlaying; // else when the file is opened
    friend void PrintTo(const ReadErrorCase &c, std::ostream *os) { *os << c.name; }
};

class ReadErrors : public DamageTest, public ::testing::WithParamInterface<ReadErrorCase> {};

} // namespace

// A disk that fails (a drive pulled out) is said to be one, with the system's
// text, whether it fails at the open or part-way.
TEST_P(ReadErrors, AreSaidAsSuch)
{
    const ReadErrorCase &c = GetParam();
    const std::string path = dir->file(std::string(c.name) + ".mp3");
    writeBytes(path, tone);
    const std::string expected = "Cannot read \"" + path + "\": " + std::strerror(c.error);
    if (!c.whilePlaying) {
        ReadFault fault(c.name + std::string(".mp3"), c.error);
        try {
            Mp3Decoder decoder(path);
            ADD_FAILURE() << "opened";
        } catch (const PlatformError &error) {
            EXPECT_EQ(error.what(), expected);
        }
        return;
    }
    Mp3Decoder decoder(path);
    std::vector<char> buffer(decoder.rate() * decoder.frameBytes());   // a second
    bool end = false;
    ASSERT_EQ(decoder.read(buffer.data(), buffer.size(), end), buffer.size());
    ReadFault fault(c.name + std::string(".mp3"), c.error);
    size_t rest = 0;
    while (!end)
        rest += decoder.read(buffer.data(), buffer.size(), end);
    EXPECT_EQ(decoder.failure(), expected);
    EXPECT_LT(rest, static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes() - buffer.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadErrors,
                         ::testing::Values(ReadErrorCase{"AtOpen", EIO, false},
                                           ReadErrorCase{"WhilePlaying", EIO, true},
                                           ReadErrorCase{"ShareGoneWhilePlaying", ENOTCONN, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The decoder passes over a tag's pictures without holding them: decoding a
// file behind a tag with a 24 MB picture raises the peak memory by far less.
TEST(Mp3Decoder, APictureInTheTagIsNotReadIntoMemory)
{
    if (!PeakMemory::available())
        GTEST_SKIP() << "the kernel keeps no resettable peak";
    ScratchDir dir;
    const size_t picture = 24 << 20;
    const std::string path = dir.file("capa.mp3");
    writeBytes(path, id3v2TagWithPicture(4, "Capa", "", "", picture) + readBytes(makeToneMp3(dir.path(), "t.mp3", 440, 1000)));

    PeakMemory peak;
    Mp3Decoder decoder(path);
    EXPECT_EQ(decodedBytes(decoder), static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes());
    EXPECT_NEAR(static_cast<double>(decoder.totalSamples()) / decoder.rate(), 1.0, 0.1);
    EXPECT_LT(peak.rise(), int64_t(picture / 8));
}

namespace {

// A 4 s tone at 128 kbit/s with LAME's header, and its samples decoded whole.
class PartWayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<ScratchDir>();
        tone = readBytes(makeToneMp3(dir->path(), "whole.mp3", 440, 4000));
        Mp3Decoder decoder(dir->file("whole.mp3"));
        const size_t expected = static_cast<size_t>(decoder.totalSamples()) * decoder.frameBytes();
        pcm.resize(expected + 4096);
        bool end = false;
        size_t got = 0;
        while (!end && got < pcm.size())
            got += decoder.read(pcm.data() + got, pcm.size() - got, end);
        ASSERT_EQ(got, expected);
        pcm.resize(got);
        frameBytes = decoder.frameBytes();
    }
    static void TearDownTestSuite() { dir.reset(); }

    // A decoder of `path` made as `how` says; the descriptor, if any, in fd.
    static std::unique_ptr<Mp3Decoder> open(const std::string &how, const std::string &path, int &fd)
    {
        if (how == "Scan")
            return std::make_unique<Mp3Decoder>(path);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return std::make_unique<Mp3Decoder>(fd, path, how == "LengthFromTheFile");
    }

    static inline std::unique_ptr<ScratchDir> dir;
    static inline std::string tone;
    static inline std::string pcm;
    static inline size_t frameBytes = 0;
};

// How a decoder is made: as the tools do (the whole file scanned), as the
// player's length is found, and as it plays.
const auto decoderKinds = ::testing::Values(std::string("Scan"), std::string("LengthFromTheFile"), std::string("Playing"));

class DecoderReads : public PartWayTest, public ::testing::WithParamInterface<std::string> {};

} // namespace

// Every read of the file asks for a large block (on a share each read call is
// a round trip): a track of 64 kB costs a few calls, not two per frame.
TEST_P(DecoderReads, AreLargeBlocks)
{
    const std::string path = dir->file("blocks-" + GetParam() + ".mp3");
    writeBytes(path, tone);
    ReadCount count("blocks-" + GetParam() + ".mp3");
    int fd = -1;
    {
        std::unique_ptr<Mp3Decoder> decoder = open(GetParam(), path, fd);
        std::string got(pcm.size() + 4096, '\0');
        bool end = false;
        size_t n = 0;
        while (!end)
            n += decoder->read(got.data() + n, std::min<size_t>(4099, got.size() - n), end);
        EXPECT_EQ(n, pcm.size());
    }
    if (fd >= 0)
        ::close(fd);
    const std::vector<ReadCount::Call> calls = count.calls();
    EXPECT_LE(calls.size(), 8u);
    for (const ReadCount::Call &call : calls)
        EXPECT_GE(call.bytes, BlockReader::BlockBytes) << "at " << call.offset;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecoderReads, decoderKinds, [](const auto &info) { return info.param; });

namespace {

struct BadSpot {
    const char *name;
    int64_t from;   // the bad spot's bytes; from the end when negative
    int64_t bytes;
    friend void PrintTo(const BadSpot &b, std::ostream *os) { *os << b.name; }
};

class BadSpots : public PartWayTest, public ::testing::WithParamInterface<std::tuple<BadSpot, std::string>> {};

} // namespace

// A bad spot part-way through (a failing disk): the decoder opens, delivers
// every sample that decodes before the failing read, exactly as the intact
// file has them, and then ends, saying why. A scan counts what plays.
TEST_P(BadSpots, PlayUpToTheDamage)
{
    const auto &[spot, how] = GetParam();
    const std::string name = std::string("spot-") + spot.name + "-" + how + ".mp3";
    const std::string path = dir->file(name);
    writeBytes(path, tone);
    const int64_t from = spot.from >= 0 ? spot.from : int64_t(tone.size()) + spot.from;
    ReadFault fault(name, EIO, from, from + spot.bytes);

    int fd = -1;
    std::unique_ptr<Mp3Decoder> decoder;
    try {
        decoder = open(how, path, fd);
    } catch (const std::exception &e) {
        FAIL() << e.what();
    }
    std::string got(pcm.size() + 4096, '\0');
    bool end = false;
    size_t n = 0;
    while (!end)
        n += decoder->read(got.data() + n, std::min<size_t>(4099, got.size() - n), end);
    got.resize(n);
    EXPECT_EQ(decoder->failure(), "Cannot read \"" + path + "\": " + std::strerror(EIO));
    // The samples of the bytes before the spot, less the two frames (1152
    // samples each) around it and the encoder's delay: its share of the file.
    const double share = double(from) / double(tone.size());
    const auto before = static_cast<size_t>(share * double(pcm.size() / frameBytes));
    EXPECT_GE(n / frameBytes + 3 * 1152, before);
    EXPECT_LE(n / frameBytes, before + 1152);
    EXPECT_EQ(got, pcm.substr(0, n));
    if (how == "Scan") {
        EXPECT_EQ(decoder->totalSamples(), int64_t(n / frameBytes));
    }

    // Played again from the start, the same, with the same end.
    ASSERT_TRUE(decoder->seek(0));
    EXPECT_TRUE(decoder->failure().empty());
    size_t again = 0;
    end = false;
    std::string buffer(4096 * 4, '\0');
    while (!end)
        again += decoder->read(buffer.data(), buffer.size(), end);
    EXPECT_EQ(again, n);
    EXPECT_FALSE(decoder->failure().empty());
    decoder.reset();
    if (fd >= 0)
        ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSpots,
    ::testing::Combine(::testing::Values(BadSpot{"At20000", 20000, 512}, BadSpot{"At60000", 60000, 1},
                                         BadSpot{"InTheLast165Bytes", -165, 165}),
                       decoderKinds),
    [](const auto &info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param); });

namespace {

struct HeaderCase {
    const char *name;
    std::vector<std::string> lame;   // encoder options
    int rate;                        // of the noise
    int channels;
    int seconds;
    std::string before, after;       // tags put around the audio
    friend void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }
};

class LengthFromTheHeader : public ::testing::TestWithParam<HeaderCase> {};

// Decodes to the end; returns the samples (per channel) delivered.
int64_t samplesDelivered(Mp3Decoder &decoder)
{
    return static_cast<int64_t>(decodedBytes(decoder) / decoder.frameBytes());
}

} // namespace

// A file with LAME's header (its frame count, the encoder's delay and padding)
// has its exact length from it: what a scan counts and what decoding
// delivers, to the sample, with none of the file read but its first block
// and its end.
TEST_P(LengthFromTheHeader, IsTheScannedLength)
{
    const HeaderCase &c = GetParam();
    ScratchDir dir;
    const std::string wav = dir.file("t.wav"), encoded = dir.file("encoded.mp3");
    const std::string path = dir.file(std::string(c.name) + ".mp3");
    ASSERT_EQ(runProgram({"sox", "-n", "-r", std::to_string(c.rate), "-c", std::to_string(c.channels), wav, "synth",
                          std::to_string(c.seconds), "pinknoise", "vol", "0.5"}),
              0);
    std::vector<std::string> command{"lame", "--quiet"};
    command.insert(command.end(), c.lame.begin(), c.lame.end());
    command.insert(command.end(), {wav, encoded});
    ASSERT_EQ(runProgram(command), 0);
    const std::string bytes = c.before + readBytes(encoded) + c.after;
    ASSERT_GT(bytes.size(), 3 * BlockReader::BlockBytes);
    writeBytes(path, bytes);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int64_t fromHeader = 0;
    {
        ReadCount count(std::string(c.name) + ".mp3");
        Mp3Decoder decoder(fd, path, true);
        fromHeader = decoder.totalSamples();
        size_t read = 0;
        for (const ReadCount::Call &call : count.calls())
            read += call.bytes;
        EXPECT_LE(read, 2 * BlockReader::BlockBytes);
        EXPECT_EQ(samplesDelivered(decoder), fromHeader);
        EXPECT_EQ(decoder.totalSamples(), fromHeader);
    }
    {
        // The decoder that plays takes it from the header too.
        Mp3Decoder playing(fd, path, false);
        EXPECT_TRUE(playing.lengthExact());
        EXPECT_EQ(playing.totalSamples(), fromHeader);
    }
    ::close(fd);
    Mp3Decoder scanned(path);
    EXPECT_EQ(scanned.totalSamples(), fromHeader);
    EXPECT_NEAR(static_cast<double>(fromHeader) / scanned.rate(), c.seconds, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LengthFromTheHeader,
    ::testing::Values(HeaderCase{"Cbr", {"-b", "160"}, 44100, 2, 12, "", ""},
                      HeaderCase{"Vbr", {"-V2"}, 44100, 2, 20, "", ""},
                      HeaderCase{"Abr", {"--abr", "160"}, 48000, 2, 16, "", ""},
                      HeaderCase{"Mpeg2MonoVbr", {"-V5"}, 22050, 1, 40, "", ""},
                      HeaderCase{"Mpeg25Mono", {"-b", "64"}, 8000, 1, 40, "", ""},
                      HeaderCase{"BetweenTags", {"-V4"}, 44100, 2, 24, id3v2Tag(3000), id3v1Tag("Faixa", "Artista", "Disco")}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct AlteredFile {
    const char *name;
    std::function<std::string(const std::string &)> alter;   // of a 4 s tone with LAME's header
    friend void PrintTo(const AlteredFile &a, std::ostream *os) { *os << a.name; }
};

class HeaderOfAnAlteredFile : public PartWayTest, public ::testing::WithParamInterface<AlteredFile> {};

} // namespace

// A file whose header no longer tells its length (cut short, joined to another,
// with bytes added) is read through for it: still exact; the decoder that
// plays it only estimates it.
TEST_P(HeaderOfAnAlteredFile, IsNotTakenAtItsWord)
{
    const AlteredFile &a = GetParam();
    const std::string path = dir->file(std::string("altered-") + a.name + ".mp3");
    writeBytes(path, a.alter(tone));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Mp3Decoder decoder(fd, path, true);
        const int64_t length = decoder.totalSamples();
        EXPECT_EQ(samplesDelivered(decoder), length);
    }
    EXPECT_FALSE(Mp3Decoder(fd, path, false).lengthExact()) << "the header was taken at its word";
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderOfAnAlteredFile,
    ::testing::Values(AlteredFile{"CutShort", [](const std::string &t) { return t.substr(0, t.size() * 2 / 3); }},
                      AlteredFile{"JoinedToItself", [](const std::string &t) { return t + t; }},
                      AlteredFile{"BytesAddedAtTheEnd", [](const std::string &t) { return t + randomBytes(20000); }},
                      AlteredFile{"BytesAddedInTheMiddle",
                                  [](const std::string &t) { return t.substr(0, 30000) + randomBytes(20000) + t.substr(30000); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Damage that leaves the file's size as the header says (audio overwritten)
// is found only by decoding: the length is the header's until then, and what
// was delivered once the end is reached.
TEST_F(PartWayTest, TheLengthIsExactWhereTheTrackEnds)
{
    const std::string path = dir->file("overwritten.mp3");
    std::string bytes = tone;
    const std::string damage = randomBytes(20000);
    bytes.replace(20000, damage.size(), damage);
    writeBytes(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        Mp3Decoder decoder(fd, path, true);
        EXPECT_EQ(decoder.totalSamples(), int64_t(pcm.size() / frameBytes));
        const int64_t delivered = samplesDelivered(decoder);
        EXPECT_LT(delivered, int64_t(pcm.size() / frameBytes));
        EXPECT_EQ(decoder.totalSamples(), delivered);
        // And so it stays, played again.
        ASSERT_TRUE(decoder.seek(0));
        EXPECT_EQ(samplesDelivered(decoder), delivered);
    }
    ::close(fd);
}
