// The volume slider against the test server's default sink, and against servers
// of the tests' own where the default sink changes or the server goes away.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"
#include "WindowFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QStyleOptionSlider>
#include <QRegularExpression>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <signal.h>
#include <unistd.h>

namespace {

// Sets a sink's channels (the test sink's unless named) to the given levels (0 .. 65535 each).
void setSinkLevels(uint16_t left, uint16_t right, const std::string &sink = testSink())
{
    ASSERT_EQ(runProgram({"pactl", "set-sink-volume", sink, std::to_string(OutputVolume::levelToVolume(left)),
                          std::to_string(OutputVolume::levelToVolume(right))}),
              0);
}

// A stereo sink's volume word as the server tells another client; 0xFFFFFFFF when unknown.
uint32_t sinkWord(const std::string &sink = testSink())
{
    const QString out = QString::fromStdString(programOutput({"pactl", "get-sink-volume", sink}));
    static const QRegularExpression raw(R"(:\s*(\d+)\s*/)");
    std::vector<uint32_t> levels;
    for (auto it = raw.globalMatch(out.section('\n', 0, 0)); it.hasNext();)
        levels.push_back(OutputVolume::volumeToLevel(it.next().captured(1).toUInt()));
    return levels.size() == 2 ? levels[0] | (levels[1] << 16) : 0xFFFFFFFF;
}

uint32_t both(uint32_t level) { return level | (level << 16); }

// Waits for a sink to hold `word` (writes are queued, not waited for).
bool sinkBecomes(uint32_t word, const std::string &sink = testSink())
{
    return waitUntil([&] { return sinkWord(sink) == word; }, 5000);
}

// The process of the private server whose folder is `dir`, or -1.
pid_t serverProcess(const std::string &dir)
{
    QDir proc("/proc");
    for (const QString &entry : proc.entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray args = cmdline.readAll();
        if (args.startsWith("pulseaudio") && args.contains(QByteArray::fromStdString(dir + "/server.pa")))
            return pid;
    }
    return -1;
}

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
        Tocando = false;
        FaixaAtual = 0;
    }
    void TearDown() override
    {
        form.reset();
        if (std::getenv("PULSE_SERVER"))
            setSinkLevels(65535, 65535); // full volume again for the suites that listen
    }
    // A new window, once it has taken the start-up reading.
    TMainform &create()
    {
        form = std::make_unique<TMainform>();
        form->show();
        EXPECT_TRUE(startedUp(*form));
        return *form;
    }

    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

struct StartCase {
    const char *name;
    uint16_t left, right;
    int position;
    uint32_t sinkAfter;
    friend void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
};

class VolumeAtStart : public VolumeTest, public ::testing::WithParamInterface<StartCase> {};

} // namespace

TEST_P(VolumeAtStart, SliderFollowsTheLeftChannelAndWritesBothWhenItMoves)
{
    const StartCase &c = GetParam();
    setSinkLevels(c.left, c.right);
    TMainform &f = create();
    EXPECT_EQ(f.TrackBar1->value(), c.position);
    EXPECT_TRUE(sinkBecomes(c.sinkAfter)) << std::hex << sinkWord();
    EXPECT_TRUE(dialogs.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeAtStart,
    ::testing::Values(
        // Full volume: the slider stays at 0, no change, nothing written (the right channel keeps its level).
        StartCase{"Full", 65535, 1000, 0, 65535u | (1000u << 16)},
        StartCase{"Half", 32768, 1000, 50, both(32767)},
        StartCase{"Silent", 0, 0, 99, both(655)},
        StartCase{"BelowTwoPercent", 1300, 65535, 99, both(655)},
        StartCase{"OneStepDown", 64879, 64879, 1, both(64879)},
        // Levels the slider itself writes read back at the position that wrote them.
        StartCase{"WrittenAtFifty", 32767, 32767, 50, both(32767)},
        StartCase{"WrittenAtNinetyEight", 1310, 1310, 98, both(1310)},
        StartCase{"WrittenAtNinetyNine", 655, 655, 99, both(655)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolumeTest, ThreeStartsInARowLeaveTheVolumeWhereItWas)
{
    setSinkLevels(40000, 40000);
    create();
    const int position = form->TrackBar1->value();
    ASSERT_TRUE(sinkBecomes(both(static_cast<uint32_t>((100 - position) * 65535 / 100))));
    const uint32_t settled = sinkWord();
    for (int start = 0; start < 3; ++start) {
        create();
        EXPECT_EQ(form->TrackBar1->value(), position);
        EXPECT_EQ(sinkWord(), settled) << "start " << start;
    }
}

TEST_F(VolumeTest, KeysMoveTheSliderAndWriteEveryStep)
{
    setSinkLevels(65535, 65535);
    TMainform &f = create();
    ASSERT_EQ(f.TrackBar1->value(), 0);
    f.TrackBar1->setFocus();
    struct Step {
        Qt::Key key;
        int position;
        uint32_t level;
    };
    const Step steps[] = {
        {Qt::Key_Right, 1, 64879}, {Qt::Key_Right, 2, 64224}, {Qt::Key_PageDown, 4, 62913},
        {Qt::Key_PageUp, 2, 64224}, {Qt::Key_Left, 1, 64879}, {Qt::Key_Left, 0, 65535},
        {Qt::Key_End, 99, 655}, {Qt::Key_Home, 0, 65535},
    };
    for (const Step &s : steps) {
        QTest::keyClick(f.TrackBar1, s.key);
        EXPECT_EQ(f.TrackBar1->value(), s.position);
        EXPECT_TRUE(sinkBecomes(both(s.level))) << "after key " << s.key;
    }

    // At position 0 the left arrow moves nothing but writes full volume again
    // (to both channels: the right one was lowered elsewhere, which leaves the
    // thumb at 0).
    setSinkLevels(65535, 30000);
    uint32_t seen = 0;
    ASSERT_TRUE(waitUntil([&] { return f.WaveOut.getVolume(seen) && seen == (65535u | 30000u << 16); }, 5000));
    QCoreApplication::sendPostedEvents(&f.WaveOut, QEvent::MetaCall);
    ASSERT_EQ(f.TrackBar1->value(), 0);
    QTest::keyClick(f.TrackBar1, Qt::Key_Left);
    EXPECT_EQ(f.TrackBar1->value(), 0);
    EXPECT_TRUE(sinkBecomes(both(65535)));
}

TEST_F(VolumeTest, DraggingTheThumbWritesAsItMoves)
{
    setSinkLevels(65535, 65535);
    TMainform &f = create();
    f.resize(800, 600);
    QApplication::processEvents();
    QStyleOptionSlider option;
    option.initFrom(f.TrackBar1);
    const QRect handle = f.TrackBar1->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, f.TrackBar1);
    QPoint at = handle.center();
    QTest::mousePress(f.TrackBar1, Qt::LeftButton, {}, at);
    for (int i = 0; i < 5; ++i) {
        at += QPoint(f.TrackBar1->width() / 10, 0);
        QMouseEvent move(QEvent::MouseMove, at, f.TrackBar1->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.TrackBar1, &move);
    }
    QTest::mouseRelease(f.TrackBar1, Qt::LeftButton, {}, at);
    const int position = f.TrackBar1->value();
    EXPECT_GT(position, 20);
    EXPECT_TRUE(sinkBecomes(both(static_cast<uint32_t>((100 - position) * 65535 / 100))));
}

TEST(VolumeWithoutServer, TheWindowOpensAndTheSliderStaysAtZero)
{
    const char *saved = std::getenv("PULSE_SERVER");
    const std::string previous = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/corvanta-test/native", 1);
    FakeDialogs dialogs;
    {
        TMainform f;
        f.show();
        EXPECT_TRUE(startedUp(f));
        EXPECT_EQ(f.TrackBar1->value(), 0);
        QTest::keyClick(f.TrackBar1, Qt::Key_Right); // moving it changes nothing, says nothing
        EXPECT_EQ(f.TrackBar1->value(), 1);
    }
    EXPECT_TRUE(dialogs.shown.empty());
    if (saved)
        ::setenv("PULSE_SERVER", previous.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

namespace {

// The slider following the device, on a server of the test's own: its default
// sink changes, and it goes away and comes back.
class VolumeFollowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
        Tocando = false;
        FaixaAtual = 0;
        server.emplace(dir.path());
        address.emplace(server->address());
        form = std::make_unique<TMainform>();
        form->show();
        ASSERT_TRUE(startedUp(*form));
        ASSERT_EQ(form->TrackBar1->value(), 0); // the new server's sink is at full volume
    }
    void TearDown() override
    {
        form.reset();
        address.reset();
        server.reset();
    }
    // Waits for the thumb to stand at `position`.
    bool thumbAt(int position)
    {
        return waitUntil([&] { return form->TrackBar1->value() == position; }, 5000);
    }

    FakeDialogs dialogs;
    ScratchDir dir;
    std::optional<PrivatePulseServer> server;
    std::optional<ServerAddress> address;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(VolumeFollowTest, AChangeMadeElsewhereMovesTheThumbAndIsNotWrittenBack)
{
    struct Case {
        uint16_t left, right;
        int position;
    };
    // The right channel differs from the left, so that a level written back
    // (always the same on both) would show.
    for (const Case &c : {Case{32768, 1000, 50}, Case{0, 65535, 99}, Case{20000, 7, 70}, Case{1310, 20000, 98},
                          Case{19660, 100, 70}, Case{65535, 500, 0}, Case{64879, 2, 1}}) {
        setSinkLevels(c.left, c.right);
        EXPECT_TRUE(thumbAt(c.position)) << c.left << ": at " << form->TrackBar1->value();
        EXPECT_EQ(sinkWord(), c.left | uint32_t{c.right} << 16) << std::hex << c.left;
    }
    EXPECT_TRUE(dialogs.shown.empty());

    // The next key step goes from where the thumb now stands.
    form->TrackBar1->setFocus();
    QTest::keyClick(form->TrackBar1, Qt::Key_Right);
    EXPECT_EQ(form->TrackBar1->value(), 2);
    EXPECT_TRUE(sinkBecomes(both(64224)));
}

TEST_F(VolumeFollowTest, OwnWritesComingBackDoNotMoveTheThumb)
{
    TMainform &f = *form;
    f.TrackBar1->setFocus();
    for (int step = 1; step <= 5; ++step) {
        // One step, and its level known to have come back from the server ...
        QTest::keyClick(f.TrackBar1, Qt::Key_Right);
        const uint32_t level = both(static_cast<uint32_t>((100 - step) * 65535 / 100));
        uint32_t seen = 0;
        ASSERT_TRUE(waitUntil([&] { return sinkWord() == level && f.WaveOut.getVolume(seen) && seen == level; }, 5000));
        // ... then, before its echo or that of the next one is handled, another
        // step: whatever notice is waiting must leave the thumb where the user put it.
        QTest::keyClick(f.TrackBar1, Qt::Key_Right);
        QCoreApplication::sendPostedEvents(&f.WaveOut, QEvent::MetaCall);
        EXPECT_EQ(f.TrackBar1->value(), step + 1);
        QTest::keyClick(f.TrackBar1, Qt::Key_Left);
        QCoreApplication::sendPostedEvents(&f.WaveOut, QEvent::MetaCall);
        EXPECT_EQ(f.TrackBar1->value(), step);
    }
    // Everything has come back: the thumb and the device agree.
    EXPECT_TRUE(sinkBecomes(both(static_cast<uint32_t>(95 * 65535 / 100))));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.TrackBar1->value(), 5);
}

TEST_F(VolumeFollowTest, ANewDefaultSinkMovesTheThumbAndTheFirstTouchWritesItsLevel)
{
    // The slider away from the first sink's level first.
    form->TrackBar1->setFocus();
    QTest::keyClick(form->TrackBar1, Qt::Key_PageDown);
    ASSERT_TRUE(sinkBecomes(both(64224)));

    const std::string second = "corvanta_second";
    ASSERT_EQ(runProgram({"pactl", "load-module", "module-null-sink", "sink_name=" + second, "channels=2"}), 0);
    setSinkLevels(32768, 32768, second);
    ASSERT_EQ(runProgram({"pactl", "set-default-sink", second}), 0);
    EXPECT_TRUE(thumbAt(50)) << "at " << form->TrackBar1->value();
    // Nothing written, to either sink.
    EXPECT_EQ(sinkWord(second), both(32768));
    EXPECT_EQ(sinkWord(), both(64224));

    // The first touch goes on from the new device's level, on the new device.
    QTest::keyClick(form->TrackBar1, Qt::Key_Right);
    EXPECT_EQ(form->TrackBar1->value(), 51);
    EXPECT_TRUE(sinkBecomes(both(32112), second));
    EXPECT_EQ(sinkWord(), both(64224));
}

TEST_F(VolumeFollowTest, TheSliderWorksAgainAfterTheServerRestarts)
{
    form->TrackBar1->setFocus();
    QTest::keyClick(form->TrackBar1, Qt::Key_End);
    ASSERT_TRUE(sinkBecomes(both(655)));

    server->kill();
    // Without a server the slider still moves, and nothing is said.
    QTest::keyClick(form->TrackBar1, Qt::Key_Left);
    EXPECT_EQ(form->TrackBar1->value(), 98);
    server->start(); // its sink at full volume
    // The thumb follows the new server's level without writing it ...
    EXPECT_TRUE(thumbAt(0)) << "at " << form->TrackBar1->value();
    EXPECT_EQ(sinkWord(), both(65535));
    // ... and the slider sets the volume again.
    QTest::keyClick(form->TrackBar1, Qt::Key_PageDown);
    EXPECT_EQ(form->TrackBar1->value(), 2);
    EXPECT_TRUE(sinkBecomes(both(64224)));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST(VolumeLateStart, AStartUpReadingThatComesLateSetsTheSliderAndWritesAsAtStart)
{
    ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    FakeDialogs dialogs;
    ScratchDir dir;
    PrivatePulseServer server(dir.path());
    ServerAddress address(server.address());
    setSinkLevels(32768, 1000);
    const pid_t pid = serverProcess(dir.path());
    ASSERT_GT(pid, 0);

    // The window opens while the server is frozen: nothing waits for it.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto form = std::make_unique<TMainform>();
    form->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->WaveOut.answered());
    EXPECT_EQ(form->TrackBar1->value(), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    // When the reading comes, the slider takes it as at start, and writes it.
    ASSERT_TRUE(startedUp(*form));
    EXPECT_EQ(form->TrackBar1->value(), 50);
    EXPECT_TRUE(sinkBecomes(both(32767)));
    EXPECT_TRUE(dialogs.shown.empty());
    form.reset();
}

TEST_F(VolumeFollowTest, AThumbHeldByTheUserStaysUntilReleasedAndThenWrites)
{
    TMainform &f = *form;
    f.resize(800, 600);
    QApplication::processEvents();
    QStyleOptionSlider option;
    option.initFrom(f.TrackBar1);
    const QRect handle = f.TrackBar1->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, f.TrackBar1);
    QTest::mousePress(f.TrackBar1, Qt::LeftButton, {}, handle.center());
    ASSERT_TRUE(f.TrackBar1->isSliderDown());

    setSinkLevels(32768, 32768);
    uint32_t seen = 0;
    ASSERT_TRUE(waitUntil([&] { return f.WaveOut.getVolume(seen) && seen == both(32768); }, 5000));
    QCoreApplication::sendPostedEvents(&f.WaveOut, QEvent::MetaCall);
    EXPECT_EQ(f.TrackBar1->value(), 0);

    // Let go where it is: the user's level is written.
    QTest::mouseRelease(f.TrackBar1, Qt::LeftButton, {}, handle.center());
    EXPECT_EQ(f.TrackBar1->value(), 0);
    EXPECT_TRUE(sinkBecomes(both(65535)));
}

TEST(VolumeLateStart, AServerThatComesAfterTheStartIsFollowedWithoutWriting)
{
    ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    FakeDialogs dialogs;
    ScratchDir dir;
    ServerAddress address("unix:" + dir.file("native"));
    auto form = std::make_unique<TMainform>();
    form->show();
    ASSERT_TRUE(startedUp(*form)); // without a server
    EXPECT_EQ(form->TrackBar1->value(), 0);

    PrivatePulseServer server(dir.path());
    setSinkLevels(32768, 1000);
    EXPECT_TRUE(waitUntil([&] { return form->TrackBar1->value() == 50; }, 10000))
        << "at " << form->TrackBar1->value();
    EXPECT_EQ(sinkWord(), 32768u | 1000u << 16);
    EXPECT_TRUE(dialogs.shown.empty());
    form.reset();
}
