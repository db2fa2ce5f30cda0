// The volume slider against the test server's default sink.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStyleOptionSlider>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Sets the default sink's channels to the given levels (0 .. 65535 each).
void setSinkLevels(uint16_t left, uint16_t right)
{
    // Left and right are set separately, converted to the server's own volume units. A failed
    // ASSERT leaves this helper only; the calling test is marked as failed but runs on.
    ASSERT_EQ(runProgram({"pactl", "set-sink-volume", testSink(), std::to_string(OutputVolume::levelToVolume(left)),
                          std::to_string(OutputVolume::levelToVolume(right))}),
              0);
}

// The default sink's volume word, once queued writes have landed.
uint32_t sinkWord()
{
    OutputVolume reader;
    // Left level in the low 16 bits, right level in the high 16. If the read fails the word stays
    // 0 and the failure is recorded.
    uint32_t word = 0;
    EXPECT_TRUE(reader.getVolume(word));
    return word;
}

// The word for equal channels: 655 is 0x028F, which gives 0x028F028F. The level must fit in 16
// bits.
uint32_t both(uint32_t level) { return level | (level << 16); }

// Every test sets the sink first and then builds the window, because the slider takes its position
// from the sink at that moment.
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
        // Asked again because TearDown also runs after a skipped SetUp, when there is no sink to
        // set. The form is already gone, so it cannot write over the restored level.
        if (std::getenv("PULSE_SERVER"))
            setSinkLevels(65535, 65535); // full volume again for the suites that listen
    }
    // Calling it again counts as another start. The new window is built before the old one is
    // released, so the two overlap for a moment.
    TMainform &create()
    {
        form = std::make_unique<TMainform>();
        form->show();
        return *form;
    }
    // Waits for the sink to hold `word` (writes are queued, not waited for).
    static bool sinkBecomes(uint32_t word)
    {
        return waitUntil([&] { return sinkWord() == word; }, 2000);
    }

    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

// sinkAfter is the whole volume word expected once the window is up, both channels included.
struct StartCase {
    const char *name;
    uint16_t left, right;
    int position;
    uint32_t sinkAfter;
    // Makes the test framework print the case's name instead of the raw bytes of the struct.
    friend void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
};

class VolumeAtStart : public VolumeTest, public ::testing::WithParamInterface<StartCase> {};

} // namespace

TEST_P(VolumeAtStart, SliderFollowsTheLeftChannelAndWritesBothWhenItMoves)
{
    const StartCase &c = GetParam();
    setSinkLevels(c.left, c.right);
    TMainform &f = create();
    // The right channel plays no part in the position, but as soon as the slider leaves 0 both
    // channels get the level of that position.
    EXPECT_EQ(f.TrackBar1->value(), c.position);
    EXPECT_TRUE(sinkBecomes(c.sinkAfter)) << std::hex << sinkWord();
    EXPECT_TRUE(dialogs.shown.empty());
}

// A position p writes (100 - p) * 65535 / 100, rounded down: 50 gives 32767, 98 gives 1310, 99
// gives 655. Reading back must undo this exactly, so 1310 is still 98, while 1300 falls short of
// it and becomes 99. The slider ends at 99, which is why a silent sink is raised to 655.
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
    // The first start may round the level down to that of a slider position: at position 39, 61 *
    // 65535 / 100 gives 39976.
    ASSERT_TRUE(sinkBecomes(both(static_cast<uint32_t>((100 - position) * 65535 / 100))));
    const uint32_t settled = sinkWord();
    for (int start = 0; start < 3; ++start) {
        create();
        EXPECT_EQ(form->TrackBar1->value(), position);
        // Writes are queued, so without this pause the old value could be read and a late change
        // go unnoticed.
        QTest::qWait(100);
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
    // Arrows move by 1 and page keys by 2; End stops at 99. Position 4, for instance, writes 96 *
    // 65535 / 100 = 62913.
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

    // At position 0 the left arrow moves nothing but writes full volume again.
    setSinkLevels(20000, 30000);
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
    // The style tells where the thumb is drawn. The option carries no slider value, which fits
    // because the slider stands at 0 here.
    const QRect handle = f.TrackBar1->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, f.TrackBar1);
    QPoint at = handle.center();
    QTest::mousePress(f.TrackBar1, Qt::LeftButton, {}, at);
    for (int i = 0; i < 5; ++i) {
        // Five steps of a tenth of the width, half the slider in all; the check for more than 20
        // leaves ample room for margins.
        at += QPoint(f.TrackBar1->width() / 10, 0);
        // Built by hand so that the left button is reported as held; without it the slider would
        // not treat the move as a drag.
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
    // Copied, because the pointer from getenv may no longer hold the old text after setenv. Below,
    // saved only tells whether the variable was set.
    const std::string previous = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/corvanta-test/native", 1);
    FakeDialogs dialogs;
    {
        // The window lives in its own block, so the check for messages also covers its closing,
        // and the environment is restored after it is gone.
        TMainform f;
        f.show();
        EXPECT_EQ(f.TrackBar1->value(), 0);
        QTest::keyClick(f.TrackBar1, Qt::Key_Right); // moving it changes nothing, says nothing
        EXPECT_EQ(f.TrackBar1->value(), 1);
    }
    EXPECT_TRUE(dialogs.shown.empty());
    // A variable that was unset must be unset again: other fixtures take its mere presence as a
    // sign that the test server is there.
    if (saved)
        ::setenv("PULSE_SERVER", previous.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}
