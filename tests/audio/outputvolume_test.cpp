// The output volume against a real PulseAudio server: its own null sinks where it
// writes (so that suites running side by side do not meet), the server's default
// sink where that is the point, and servers that are missing, mute or dying.
#include "AudioFixtures.h"
#include "OutputVolume.h"
#include "PrivateServerInUse.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

namespace {

uint32_t word(uint16_t left, uint16_t right) { return uint32_t{left} | uint32_t{right} << 16; }

// ---------------------------------------------------------------------------
// The pure mapping.

TEST(OutputVolumeMapping, EveryLevelSurvivesTheRoundTripAndStaysLinear)
{
    pa_volume_t previous = 0;
    for (uint32_t level = 0; level <= 0xFFFF; ++level) {
        const pa_volume_t volume = OutputVolume::levelToVolume(static_cast<uint16_t>(level));
        ASSERT_EQ(OutputVolume::volumeToLevel(volume), level) << "volume " << volume;
        // Linear: within half a step of level / 65535 of 100 %, so the desktop's
        // mixer shows the slider's percentage.
        const double exact = level * double(PA_VOLUME_NORM) / 65535.0;
        ASSERT_LE(std::abs(double(volume) - exact), 0.5) << "level " << level;
        if (level > 0) {
            ASSERT_GT(volume, previous) << "level " << level;
        }
        previous = volume;
    }
}

TEST(OutputVolumeMapping, FixedPoints)
{
    struct Case { uint16_t level; pa_volume_t volume; };
    for (const Case &c : {Case{0, PA_VOLUME_MUTED}, Case{1, 1}, Case{32767, 32767},
                          Case{32768, 32769}, Case{65535, PA_VOLUME_NORM}}) {
        EXPECT_EQ(OutputVolume::levelToVolume(c.level), c.volume) << "level " << c.level;
    }
    struct Back { pa_volume_t volume; uint16_t level; };
    for (const Back &b : {Back{PA_VOLUME_MUTED, 0}, Back{PA_VOLUME_NORM / 2, 32768},
                          Back{PA_VOLUME_NORM - 1, 65534}, Back{PA_VOLUME_NORM, 65535},
                          Back{PA_VOLUME_NORM + 1, 65535}, Back{PA_VOLUME_NORM * 3 / 2, 65535},
                          Back{PA_VOLUME_MAX, 65535}, Back{PA_VOLUME_INVALID, 65535}}) {
        EXPECT_EQ(OutputVolume::volumeToLevel(b.volume), b.level) << "volume " << b.volume;
    }
}

pa_channel_map mapOf(const char *positions)
{
    pa_channel_map map;
    EXPECT_NE(pa_channel_map_parse(&map, positions), nullptr) << positions;
    return map;
}

TEST(OutputVolumeMapping, WordGoesToTheChannelsBySide)
{
    const pa_volume_t L = OutputVolume::levelToVolume(1000), R = OutputVolume::levelToVolume(50000);
    struct Case { const char *map; std::vector<pa_volume_t> channels; };
    const Case cases[] = {
        {"front-left,front-right", {L, R}},
        {"front-right,front-left", {R, L}},
        {"mono", {L}},
        {"front-left,front-right,front-center,lfe,rear-left,rear-right", {L, R, L, L, L, R}},
        {"side-right,side-left,rear-center", {R, L, L}},
        {"aux0,aux1", {L, L}},
    };
    for (const Case &c : cases) {
        const pa_cvolume v = OutputVolume::wordToChannels(word(1000, 50000), mapOf(c.map));
        ASSERT_EQ(v.channels, c.channels.size()) << c.map;
        EXPECT_TRUE(pa_cvolume_valid(&v)) << c.map;
        for (size_t i = 0; i < c.channels.size(); ++i)
            EXPECT_EQ(v.values[i], c.channels[i]) << c.map << " channel " << i;
    }
}

TEST(OutputVolumeMapping, ChannelsGiveTheLoudestOfEachSide)
{
    const pa_volume_t N = PA_VOLUME_NORM;
    struct Case { const char *map; std::vector<pa_volume_t> channels; uint32_t expected; };
    const Case cases[] = {
        {"front-left,front-right", {N / 4, N / 2}, word(16384, 32768)},
        {"front-right,front-left", {N / 4, N / 2}, word(32768, 16384)},
        {"front-left,front-right", {2 * N, 0}, word(65535, 0)},
        {"mono", {N / 4}, word(16384, 16384)},
        {"front-left,front-right,front-center,lfe,rear-left,rear-right",
         {N / 4, N / 8, N, N, N / 2, N / 8}, word(32768, 8192)},
        {"aux0,aux1", {N / 4, N / 2}, word(32768, 32768)},
    };
    for (const Case &c : cases) {
        pa_cvolume v;
        pa_cvolume_init(&v);
        v.channels = static_cast<uint8_t>(c.channels.size());
        std::copy(c.channels.begin(), c.channels.end(), v.values);
        EXPECT_EQ(OutputVolume::channelsToWord(v, mapOf(c.map)), c.expected) << c.map;
    }
}

// ---------------------------------------------------------------------------
// Against the server.

std::string runPactl(const QStringList &args, bool *ok = nullptr)
{
    QProcess p;
    p.start("pactl", args);
    const bool done = p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = done;
    return p.readAllStandardOutput().trimmed().toStdString();
}

// Waits until the volume reports `expected` (a change made elsewhere arrives by
// itself, a little later).
bool reads(OutputVolume &volume, uint32_t expected)
{
    uint32_t got = 0;
    const bool ok = waitUntil([&] { return volume.getVolume(got) && got == expected; }, 3000);
    if (!ok)
        std::cerr << std::hex << "reads " << got << ", expected " << expected << std::dec << '\n';
    return ok;
}

// The raw per-channel volumes of a sink as the server reports them to another client.
std::vector<pa_volume_t> sinkVolume(const std::string &sink)
{
    const QString out = QString::fromStdString(runPactl({"get-sink-volume", QString::fromStdString(sink)}));
    const QString first = out.section('\n', 0, 0);
    std::vector<pa_volume_t> values;
    static const QRegularExpression raw(R"(:\s*(\d+)\s*/)");
    for (auto it = raw.globalMatch(first); it.hasNext();)
        values.push_back(it.next().captured(1).toUInt());
    return values;
}

void setSinkVolume(const std::string &sink, const std::vector<pa_volume_t> &values)
{
    QStringList args{"set-sink-volume", QString::fromStdString(sink)};
    for (pa_volume_t v : values)
        args << QString::number(v);
    bool ok = false;
    runPactl(args, &ok);
    ASSERT_TRUE(ok) << "pactl set-sink-volume " << sink;
}

bool sinkReaches(const std::string &sink, const std::vector<pa_volume_t> &expected)
{
    std::vector<pa_volume_t> seen;
    const bool ok = waitUntil([&] { return (seen = sinkVolume(sink)) == expected; }, 3000);
    if (!ok) {
        std::cerr << sink << " has";
        for (pa_volume_t v : seen)
            std::cerr << ' ' << v;
        std::cerr << '\n';
    }
    return ok;
}

// A null sink of this test's own, removed afterwards.
class PrivateSink {
public:
    explicit PrivateSink(int channels)
    {
        static int serial = 0;
        name_ = "corvanta_volume_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        bool ok = false;
        module_ = runPactl({"load-module", "module-null-sink", QString("sink_name=%1").arg(name_.c_str()),
                            QString("channels=%1").arg(channels)}, &ok);
        if (!ok)
            module_.clear();
    }
    ~PrivateSink()
    {
        if (!module_.empty())
            unload();
    }
    void unload()
    {
        runPactl({"unload-module", QString::fromStdString(module_)});
        module_.clear();
    }
    bool loaded() const { return !module_.empty(); }
    const std::string &name() const { return name_; }

private:
    std::string name_, module_;
};

class OutputVolumeOnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "PULSE_SERVER is not set: no private audio server to test against";
    }

    // Construction returns at once; the connection comes up in the background.
    static std::unique_ptr<OutputVolume> connect(const std::string &sink = "@DEFAULT_SINK@")
    {
        auto volume = std::make_unique<OutputVolume>(sink);
        OutputVolume::Caps caps;
        EXPECT_TRUE(waitUntil([&] { return volume->getDevCaps(caps); }, 10000)) << sink;
        EXPECT_TRUE(volume->answered());
        return volume;
    }
};

TEST_F(OutputVolumeOnServer, ReportsVolumeControlForAnExistingSink)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    OutputVolume::Caps caps;
    EXPECT_TRUE(volume->getDevCaps(caps));
    EXPECT_TRUE(caps.volumeControl);
    EXPECT_NE(runPactl({"list", "clients"}).find("application.name = \"Corvanta\""), std::string::npos);
}

TEST_F(OutputVolumeOnServer, ReadsEachChannelIntoItsHalf)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    const pa_volume_t N = PA_VOLUME_NORM;
    struct Case { pa_volume_t left, right; uint32_t expected; };
    for (const Case &c : {Case{N, N / 4, word(65535, 16384)}, Case{N / 2, N / 4, word(32768, 16384)},
                          Case{0, N, word(0, 65535)}, Case{N * 3 / 2, 100, word(65535, 100)},
                          Case{32767, 32767, word(32767, 32767)}}) {
        setSinkVolume(sink.name(), {c.left, c.right});
        EXPECT_TRUE(reads(*volume, c.expected)) << "sink " << c.left << ' ' << c.right;
    }
}

TEST_F(OutputVolumeOnServer, WritesLandOnTheSinkAndReadBackUnchanged)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    for (uint32_t w : {word(0, 0), word(65535, 65535), word(32767, 32767), word(655, 655),
                       word(32768, 16384), word(65535, 0), word(1, 65534), word(40000, 50000)}) {
        ASSERT_TRUE(volume->setVolume(w)) << std::hex << w;
        EXPECT_TRUE(sinkReaches(sink.name(), {OutputVolume::levelToVolume(w & 0xFFFF),
                                              OutputVolume::levelToVolume(w >> 16)}))
            << std::hex << w;
        // Read back by a connection of its own, from what the server says.
        const auto reader = connect(sink.name());
        uint32_t back = 0;
        ASSERT_TRUE(reader->getVolume(back));
        EXPECT_EQ(back, w) << std::hex;
    }
}

TEST_F(OutputVolumeOnServer, AReadRightAfterAWriteSeesIt)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    for (uint16_t level : {12345, 54321, 0, 65535}) {
        // The first write goes out at once; the second waits behind it.
        ASSERT_TRUE(volume->setVolume(word(30000, 30000)));
        ASSERT_TRUE(volume->setVolume(word(level, level)));
        uint32_t back = 0;
        ASSERT_TRUE(volume->getVolume(back));
        EXPECT_EQ(back, word(level, level));
    }
}

TEST_F(OutputVolumeOnServer, RapidWritesReturnAtOnceAndTheLastLands)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    constexpr int kWrites = 2000;
    uint32_t last = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kWrites; ++i) {
        const auto level = static_cast<uint16_t>(65535 - i * 31);
        last = word(level, static_cast<uint16_t>(level / 2));
        ASSERT_TRUE(volume->setVolume(last));
    }
    // That no call waits for the server is proven against a frozen one below.
    const double perCallUs = clock.nsecsElapsed() / 1000.0 / kWrites;
    std::cout << "[ figures  ] setVolume: " << perCallUs << " us per call over " << kWrites << " calls\n";
    RecordProperty("setVolume_us_per_call", std::to_string(perCallUs));

    EXPECT_TRUE(sinkReaches(sink.name(), {OutputVolume::levelToVolume(last & 0xFFFF),
                                          OutputVolume::levelToVolume(last >> 16)}));
    uint32_t back = 0;
    ASSERT_TRUE(volume->getVolume(back));
    EXPECT_EQ(back, last);
}

TEST_F(OutputVolumeOnServer, MonoSinkTakesTheLeftHalfAndReadsIntoBoth)
{
    PrivateSink sink(1);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    ASSERT_TRUE(volume->setVolume(word(20000, 50000)));
    EXPECT_TRUE(sinkReaches(sink.name(), {OutputVolume::levelToVolume(20000)}));
    uint32_t back = 0;
    ASSERT_TRUE(volume->getVolume(back));
    EXPECT_EQ(back, word(20000, 20000));

    setSinkVolume(sink.name(), {PA_VOLUME_NORM / 4});
    EXPECT_TRUE(reads(*volume, word(16384, 16384)));
}

TEST_F(OutputVolumeOnServer, LastWriteLandsEvenWhenDestroyedAtOnce)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    {
        const auto volume = connect(sink.name());
        for (uint16_t level = 1000; level <= 3000; level += 100)
            ASSERT_TRUE(volume->setVolume(word(level, level)));
    }
    EXPECT_TRUE(sinkReaches(sink.name(), {OutputVolume::levelToVolume(3000), OutputVolume::levelToVolume(3000)}));
}

TEST_F(OutputVolumeOnServer, NoSuchSinkFailsEveryCall)
{
    OutputVolume volume("corvanta_no_such_sink");
    ASSERT_TRUE(waitUntil([&] { return volume.answered(); }, 10000));
    OutputVolume::Caps caps;
    caps.volumeControl = true;
    EXPECT_FALSE(volume.getDevCaps(caps));
    EXPECT_FALSE(caps.volumeControl);
    uint32_t w = 0;
    EXPECT_FALSE(volume.getVolume(w));
    EXPECT_FALSE(volume.setVolume(word(1, 1)));
}

TEST_F(OutputVolumeOnServer, SinkThatGoesAwayStopsAcceptingWrites)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    OutputVolume::Caps caps;
    ASSERT_TRUE(volume->getDevCaps(caps));
    sink.unload();
    EXPECT_TRUE(waitUntil([&] { return !volume->getDevCaps(caps); }, 3000));
    EXPECT_FALSE(volume->setVolume(word(5, 5)));
    uint32_t w = 0;
    EXPECT_FALSE(volume->getVolume(w));
}

// The one test that writes the default sink: the program only ever uses that one.
TEST_F(OutputVolumeOnServer, DefaultConstructionFollowsTheDefaultSink)
{
    std::string sink = qEnvironmentVariable("CORVANTA_TEST_SINK").toStdString();
    if (sink.empty())
        sink = runPactl({"get-default-sink"});
    ASSERT_FALSE(sink.empty());
    const std::vector<pa_volume_t> before = sinkVolume(sink);
    ASSERT_EQ(before.size(), 2u) << "expected a stereo default sink";

    const auto volume = connect();
    OutputVolume::Caps caps;
    ASSERT_TRUE(volume->getDevCaps(caps));
    EXPECT_TRUE(caps.volumeControl);

    setSinkVolume(sink, {PA_VOLUME_NORM / 2, PA_VOLUME_NORM / 8});
    EXPECT_TRUE(reads(*volume, word(32768, 8192)));

    ASSERT_TRUE(volume->setVolume(word(30000, 10000)));
    EXPECT_TRUE(sinkReaches(sink, {OutputVolume::levelToVolume(30000), OutputVolume::levelToVolume(10000)}));

    setSinkVolume(sink, before);
}

// ---------------------------------------------------------------------------
// Servers that are missing, mute, or die.

void expectEveryCallFails(OutputVolume &volume)
{
    OutputVolume::Caps caps;
    EXPECT_FALSE(volume.getDevCaps(caps));
    EXPECT_FALSE(caps.volumeControl);
    uint32_t w = 0;
    EXPECT_FALSE(volume.getVolume(w));
    EXPECT_FALSE(volume.setVolume(word(100, 100)));
}

TEST(OutputVolumeWithoutServer, MissingSocketFailsAtOnceAndSilently)
{
    ScratchDir dir;
    ServerAddress server("unix:" + dir.file("no-server-here"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    QElapsedTimer clock;
    clock.start();
    {
        OutputVolume volume;
        int changes = 0;
        QObject::connect(&volume, &OutputVolume::changed, [&] { ++changes; });
        OutputVolume::Caps caps;
        const bool ok = volume.getDevCaps(caps);
        const qint64 ms = clock.elapsed();
        // The first attempt ends without an answer, and says so once.
        EXPECT_TRUE(waitUntil([&] { return volume.answered() && changes > 0; }, 10000));
        expectEveryCallFails(volume);
        EXPECT_EQ(changes, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        std::cout << "[ figures  ] no server: constructor + getDevCaps took " << ms << " ms\n";
        RecordProperty("no_server_ms", std::to_string(ms));
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
}

TEST(OutputVolumeWithoutServer, ServerThatNeverAnswersDoesNotHoldUpStart)
{
    ScratchDir dir;
    const std::string path = dir.file("mute");
    // Listens, so the connect succeeds, but never says a word.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    // The server never answers, so a call that waited for it would never return.
    ServerAddress server("unix:" + path);
    QElapsedTimer clock;
    clock.start();
    {
        OutputVolume volume;
        const qint64 ms = clock.elapsed();
        std::cout << "[ figures  ] mute server: constructor took " << ms << " ms\n";
        // The connection is on its way: wait until the server has taken it.
        const int peer = accept(fd, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        expectEveryCallFails(volume);
        EXPECT_FALSE(volume.answered());
        if (peer >= 0)
            close(peer);
    }
    close(fd);
}

// A throwaway server of the test's own, so that it can be killed or frozen.
// Once it runs, the process uses it for as long as it lives.
class ThrowawayServer {
public:
    ThrowawayServer() : socket_(dir_.file("native"))
    {
        const QString exe = QStandardPaths::findExecutable("pulseaudio");
        if (exe.isEmpty())
            return;
        writeBytes(dir_.file("server.pa"),
                   "load-module module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1\n"
                   "load-module module-null-sink sink_name=throwaway channels=2\n"
                   "set-default-sink throwaway\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"})
            env.insert(var, QString::fromStdString(dir_.path()));
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(exe, {"-n", "-F", QString::fromStdString(dir_.file("server.pa")), "--daemonize=no",
                             "--exit-idle-time=-1", "--use-pid-file=no",
                             QString::fromStdString("--log-target=file:" + dir_.file("server.log"))});
        process_.waitForStarted(5000);
        if (running())
            inUse_.emplace("unix:" + socket_);
    }
    ~ThrowawayServer()
    {
        inUse_.reset();   // the process leaves it before it goes
        resume();
        kill();
    }
    bool running() { return process_.state() == QProcess::Running; }
    // Freezes the server as a hung one would, and lets it go on.
    void freeze() { ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP); }
    void resume() { ::kill(static_cast<pid_t>(process_.processId()), SIGCONT); }
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    ScratchDir dir_;
    std::string socket_;
    QProcess process_;
    std::optional<ServerAddress> inUse_;
};

// Waits until the volume has heard from its server (construction returns at
// once; the connection comes up in the background).
::testing::AssertionResult comesUp(OutputVolume &volume)
{
    OutputVolume::Caps caps;
    if (waitUntil([&] { return volume.getDevCaps(caps); }, 10000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server did not come up";
}

TEST(OutputVolumeWithoutServer, ServerThatDiesLaterFailsCallsQuickly)
{
    ThrowawayServer pulse;
    if (!pulse.running())
        GTEST_SKIP() << "no pulseaudio to start";

    auto volume = std::make_unique<OutputVolume>();
    ASSERT_TRUE(comesUp(*volume));
    ASSERT_TRUE(volume->setVolume(word(20000, 20000)));

    pulse.kill();
    OutputVolume::Caps caps;
    // Calls made before the loss is noticed may still report success.
    for (int i = 0; i < 100; ++i)
        volume->setVolume(word(static_cast<uint16_t>(i), 0));
    EXPECT_TRUE(waitUntil([&] { return !volume->getDevCaps(caps); }, 3000));
    expectEveryCallFails(*volume);
    volume.reset();
}

TEST(OutputVolumeOnItsOwnServer, NoCallWaitsForAFrozenServer)
{
    ThrowawayServer pulse;
    if (!pulse.running())
        GTEST_SKIP() << "no pulseaudio to start";
    auto volume = std::make_unique<OutputVolume>();
    ASSERT_TRUE(comesUp(*volume));

    // Frozen until every call below has returned: a call that waited for an
    // answer would never get past here, and one that gave up after a few
    // milliseconds would, over this many calls, outlast the test's time limit.
    pulse.freeze();
    constexpr int kCalls = 100000;
    uint32_t last = 0;
    OutputVolume::Caps caps;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kCalls; ++i) {
        last = word(static_cast<uint16_t>(i % 60000), static_cast<uint16_t>(65535 - i % 60000));
        ASSERT_TRUE(volume->setVolume(last)) << i;
        uint32_t now = 0;
        ASSERT_TRUE(volume->getVolume(now));
        ASSERT_EQ(now, last);
        ASSERT_TRUE(volume->getDevCaps(caps));
    }
    std::cout << "[ figures  ] frozen server: " << clock.nsecsElapsed() / 1000.0 / kCalls
              << " us per setVolume + getVolume + getDevCaps over " << kCalls << " rounds\n";
    pulse.resume();

    // Once it thaws, the newest word lands.
    EXPECT_TRUE(sinkReaches("throwaway", {OutputVolume::levelToVolume(last & 0xFFFF),
                                          OutputVolume::levelToVolume(last >> 16)}));

    // Destroying it with a write on its way does not wait for the server either.
    pulse.freeze();
    ASSERT_TRUE(volume->setVolume(word(5, 5)));
    volume.reset();
    pulse.resume();
}

TEST(OutputVolumeOnItsOwnServer, ComesBackWhenTheServerDoes)
{
    PrivateServerInUse pulse;
    ASSERT_TRUE(pulse.started()) << pulse.whyNot();
    OutputVolume volume;
    int changes = 0;
    QObject::connect(&volume, &OutputVolume::changed, [&] { ++changes; });
    ASSERT_TRUE(comesUp(volume));
    ASSERT_TRUE(volume.setVolume(word(20000, 20000)));
    EXPECT_TRUE(sinkReaches(testSink(), {OutputVolume::levelToVolume(20000), OutputVolume::levelToVolume(20000)}));

    OutputVolume::Caps caps;
    for (int restart = 0; restart < 2; ++restart) {
        pulse.kill();
        ASSERT_TRUE(waitUntil([&] { return !volume.getDevCaps(caps); }, 10000)) << restart;
        EXPECT_FALSE(volume.setVolume(word(1, 1)));
        const int before = changes;
        pulse.start(); // a new server: its sink at full volume
        ASSERT_TRUE(waitUntil([&] { return volume.getDevCaps(caps); }, 10000)) << restart;
        // The new server's level, told as a change.
        EXPECT_TRUE(reads(volume, word(65535, 65535)));
        EXPECT_TRUE(waitUntil([&] { return changes > before; }, 10000));
        const uint16_t level = restart == 0 ? 30000 : 12345;
        ASSERT_TRUE(volume.setVolume(word(level, level)));
        EXPECT_TRUE(sinkReaches(testSink(), {OutputVolume::levelToVolume(level), OutputVolume::levelToVolume(level)}))
            << restart;
    }
}

TEST(OutputVolumeOnItsOwnServer, FollowsTheDefaultSinkWhenItChanges)
{
    ThrowawayServer pulse;
    if (!pulse.running())
        GTEST_SKIP() << "no pulseaudio to start";
    OutputVolume volume;
    int changes = 0;
    QObject::connect(&volume, &OutputVolume::changed, [&] { ++changes; });
    ASSERT_TRUE(comesUp(volume));
    ASSERT_TRUE(reads(volume, word(65535, 65535)));

    bool ok = false;
    runPactl({"load-module", "module-null-sink", "sink_name=second", "channels=2"}, &ok);
    ASSERT_TRUE(ok);
    setSinkVolume("second", {PA_VOLUME_NORM / 4, PA_VOLUME_NORM / 2});
    // Another sink's changes are not ours.
    EXPECT_TRUE(reads(volume, word(65535, 65535)));
    const int before = changes;
    runPactl({"set-default-sink", "second"}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(reads(volume, word(16384, 32768)));
    EXPECT_TRUE(waitUntil([&] { return changes > before; }, 10000));

    // Writes go to the new default sink; the old one keeps its level.
    ASSERT_TRUE(volume.setVolume(word(5000, 6000)));
    EXPECT_TRUE(sinkReaches("second", {OutputVolume::levelToVolume(5000), OutputVolume::levelToVolume(6000)}));
    EXPECT_EQ(sinkVolume("throwaway"), (std::vector<pa_volume_t>{PA_VOLUME_NORM, PA_VOLUME_NORM}));
}

TEST_F(OutputVolumeOnServer, TellsOfChangesMadeElsewhereButNotOfItsOwnWrites)
{
    PrivateSink sink(2);
    ASSERT_TRUE(sink.loaded());
    const auto volume = connect(sink.name());
    std::vector<uint32_t> told; // what it read at each change it told of
    QObject::connect(volume.get(), &OutputVolume::changed, [&] {
        uint32_t w = 0;
        told.push_back(volume->getVolume(w) ? w : 0xFFFFFFFF);
    });
    ASSERT_TRUE(waitUntil([&] { return !told.empty(); }, 10000)); // the first answer
    told.clear();

    // Our own writes, landed one by one and in a burst: nothing to tell.
    for (uint16_t level : {10000, 20000, 30000}) {
        ASSERT_TRUE(volume->setVolume(word(level, level)));
        ASSERT_TRUE(sinkReaches(sink.name(), {OutputVolume::levelToVolume(level), OutputVolume::levelToVolume(level)}));
    }
    for (uint16_t level = 40000; level < 41000; level += 10)
        ASSERT_TRUE(volume->setVolume(word(level, level)));
    ASSERT_TRUE(sinkReaches(sink.name(), {OutputVolume::levelToVolume(40990), OutputVolume::levelToVolume(40990)}));

    // Another program's change is told, with its level. It comes after the
    // echoes of our writes, so once it is here they have all been seen.
    setSinkVolume(sink.name(), {PA_VOLUME_NORM / 2, PA_VOLUME_NORM / 4});
    ASSERT_TRUE(waitUntil([&] { return !told.empty(); }, 10000));
    EXPECT_EQ(told, std::vector<uint32_t>{word(32768, 16384)});
}

// Volumes in one process share one connection: each follows its own sink, and
// a second one does not take the server's news from the first.
TEST_F(OutputVolumeOnServer, VolumesSideBySideEachFollowTheirSink)
{
    PrivateSink first(2), second(2);
    ASSERT_TRUE(first.loaded() && second.loaded());
    auto a = connect(first.name());
    const auto b = connect(second.name());
    const auto alsoA = connect(first.name());

    setSinkVolume(first.name(), {PA_VOLUME_NORM / 2, PA_VOLUME_NORM / 4});
    setSinkVolume(second.name(), {PA_VOLUME_NORM / 4, PA_VOLUME_NORM / 2});
    EXPECT_TRUE(reads(*a, word(32768, 16384)));
    EXPECT_TRUE(reads(*alsoA, word(32768, 16384)));
    EXPECT_TRUE(reads(*b, word(16384, 32768)));

    // One going away leaves the others working.
    a.reset();
    ASSERT_TRUE(alsoA->setVolume(word(1000, 2000)));
    EXPECT_TRUE(sinkReaches(first.name(), {OutputVolume::levelToVolume(1000), OutputVolume::levelToVolume(2000)}));
    setSinkVolume(second.name(), {PA_VOLUME_NORM, PA_VOLUME_NORM});
    EXPECT_TRUE(reads(*b, word(65535, 65535)));
}

} // namespace
