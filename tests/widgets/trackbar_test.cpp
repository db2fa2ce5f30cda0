// The volume slider on its own: which way keys and the wheel move it, when it
// reports a change, its thumb, and what assistive tools see of it.
#include "TrackBar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QKeyEvent>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

// Each test starts with the thumb at 10 in a range of 0 to 99, with a single step of 1 and a page
// step of 2; the expected positions and report counts follow from these.
class TrackBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(220, 40);
        bar = new TrackBar(&window);
        bar->setGeometry(12, 8, 195, 25);
        bar->setRange(0, 99);
        bar->setSingleStep(1);
        bar->setPageStep(2);
        bar->setTickPosition(QSlider::TicksAbove);
        bar->setTickInterval(99);
        bar->setValue(10);
        // Connected after setValue(10), so the starting position is not counted; the reset below
        // drops whatever showing the window may report.
        QObject::connect(bar, &TrackBar::changed, [this] { ++reports; });
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        reports = 0;
    }

    void key(QEvent::Type type, int code, bool autoRepeat = false)
    {
        // Sent straight to the bar and handled before sendEvent returns, so neither keyboard focus
        // nor an event loop is needed and the caller can check the result at once.
        QKeyEvent event(type, code, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(bar, &event);
    }
    void wheel(int angle)
    {
        const QPointF at(bar->width() / 2.0, bar->height() / 2.0);
        QWheelEvent event(at, bar->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &event);
    }
    QRect thumb() const
    {
        // Filled by hand from public getters, because initStyleOption is protected in QSlider. The
        // resulting rectangle is in the bar's own coordinates, so tests can aim the mouse with it.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.tickPosition = bar->tickPosition();
        option.subControls = QStyle::SC_All;
        return bar->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, bar);
    }

    QWidget window;
    TrackBar *bar = nullptr;
    int reports = 0;
};

struct KeyCase {
    const char *name;
    int key;
    int position; // from 10
    friend void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }
};

class KeyMovesTheThumb : public TrackBarTest, public ::testing::WithParamInterface<KeyCase> {};

} // namespace

// The press alone moves the thumb and gives the first report; the release gives the second. Up and
// PageUp go towards 0, from 10 to 9 and 8, while Down and PageDown reach 11 and 12.
TEST_P(KeyMovesTheThumb, AndReportsTheStepThenTheEndOnRelease)
{
    const KeyCase &c = GetParam();
    key(QEvent::KeyPress, c.key);
    EXPECT_EQ(bar->value(), c.position);
    EXPECT_EQ(reports, 1);
    key(QEvent::KeyRelease, c.key);
    EXPECT_EQ(reports, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyMovesTheThumb,
                         ::testing::Values(KeyCase{"Up", Qt::Key_Up, 9}, KeyCase{"Down", Qt::Key_Down, 11},
                                           KeyCase{"PageUp", Qt::Key_PageUp, 8}, KeyCase{"PageDown", Qt::Key_PageDown, 12},
                                           KeyCase{"Left", Qt::Key_Left, 9}, KeyCase{"Right", Qt::Key_Right, 11},
                                           KeyCase{"Home", Qt::Key_Home, 0}, KeyCase{"End", Qt::Key_End, 99}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each turn of 120 moves two positions and reports twice, for the step and its end: 10 to 8 gives
// 2 reports, then two turns back to 12 bring the total to 6.
TEST_F(TrackBarTest, WheelUpMovesLeftLikeUpAndEachTurnEnds)
{
    wheel(120);
    EXPECT_EQ(bar->value(), 8);
    EXPECT_EQ(reports, 2);
    wheel(-120);
    wheel(-120);
    EXPECT_EQ(bar->value(), 12);
    EXPECT_EQ(reports, 6);
}

TEST_F(TrackBarTest, AHeldKeyReportsEveryRepeatAndEndsOnce)
{
    key(QEvent::KeyPress, Qt::Key_Right);
    // While a key is held, auto-repeat can deliver releases as well as presses. These flagged
    // releases must not count as the end, so three presses give 11, 12, 13 and three reports, and
    // only the unflagged release adds the fourth.
    key(QEvent::KeyRelease, Qt::Key_Right, true);
    key(QEvent::KeyPress, Qt::Key_Right, true);
    key(QEvent::KeyRelease, Qt::Key_Right, true);
    key(QEvent::KeyPress, Qt::Key_Right, true);
    EXPECT_EQ(bar->value(), 13);
    EXPECT_EQ(reports, 3);
    key(QEvent::KeyRelease, Qt::Key_Right);
    EXPECT_EQ(reports, 4);
    // A key that moves nothing ends nothing.
    key(QEvent::KeyPress, Qt::Key_A);
    key(QEvent::KeyRelease, Qt::Key_A);
    EXPECT_EQ(reports, 4);
}

TEST_F(TrackBarTest, AStepAgainstTheEndStillReportsBoth)
{
    // Moving from 10 to 0 is itself a report, hence the reset. The key then reports although the
    // value cannot go below 0, so a listener can't take a report to mean that the value changed.
    bar->setValue(0);
    reports = 0;
    key(QEvent::KeyPress, Qt::Key_Left);
    key(QEvent::KeyRelease, Qt::Key_Left);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(reports, 2);
}

TEST_F(TrackBarTest, AClickInTheTrackReportsItsStepAndItsEnd)
{
    // Thirty pixels past the thumb's right edge, so the press lands on the track: it pages by 2,
    // from 10 to 12, instead of starting a drag.
    const QPoint beside(thumb().right() + 30, thumb().center().y());
    QTest::mousePress(bar, Qt::LeftButton, {}, beside);
    EXPECT_EQ(bar->value(), 12);
    EXPECT_EQ(reports, 1);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, beside);
    EXPECT_EQ(bar->value(), 12);
    EXPECT_EQ(reports, 2);
}

TEST_F(TrackBarTest, ADragReportsEachMoveAndItsEnd)
{
    QPoint at = thumb().center();
    QTest::mousePress(bar, Qt::LeftButton, {}, at);
    const int afterPress = reports;
    for (int i = 0; i < 3; ++i) {
        at += QPoint(20, 0);
        QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
        EXPECT_EQ(reports, afterPress + i + 1);
    }
    const int moved = bar->value();
    // Three moves of 20 pixels; only a lower bound is checked, since the exact position depends on
    // the style's geometry.
    EXPECT_GT(moved, 20);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, at);
    EXPECT_EQ(reports, afterPress + 4);
    EXPECT_EQ(bar->value(), moved);
}

TEST_F(TrackBarTest, TheProgramReportsOnlyAChange)
{
    bar->setValue(10);
    EXPECT_EQ(reports, 0);
    bar->setValue(40);
    EXPECT_EQ(reports, 1);
    bar->setValue(150); // clamped to 99
    EXPECT_EQ(bar->value(), 99);
    EXPECT_EQ(reports, 2);
    // Following a level set elsewhere reports nothing.
    bar->setValueWithoutReport(50);
    EXPECT_EQ(bar->value(), 50);
    EXPECT_EQ(reports, 2);
    // The silence covers only the one call: an ordinary setValue reports again.
    bar->setValue(51);
    EXPECT_EQ(reports, 3);
}

TEST_F(TrackBarTest, TheThumbIsFourteenPixelsEachWay)
{
    EXPECT_EQ(thumb().width(), 14);
    EXPECT_EQ(thumb().height(), 14);
}

TEST_F(TrackBarTest, AssistiveToolsSeeTheLevelSoThatIncreaseIsLouder)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    QAccessibleValueInterface *value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    // The level is 100 minus the position: 10 reads as 90, and positions 99 to 0 read as 1 to 100.
    EXPECT_EQ(value->currentValue().toInt(), 90);
    EXPECT_EQ(value->minimumValue().toInt(), 1);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    EXPECT_EQ(accessible->text(QAccessible::Value), "90 %");

    QAccessibleActionInterface *actions = accessible->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::increaseAction()));
    actions->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(bar->value(), 9);
    EXPECT_EQ(value->currentValue().toInt(), 91);
    EXPECT_EQ(reports, 2) << "a step and its end, like a key";
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    actions->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(bar->value(), 11);
    EXPECT_EQ(reports, 6);

    // Setting a level directly gives one report per change, not a step and an end, so the total
    // goes from 6 to 8.
    value->setCurrentValue(100);
    EXPECT_EQ(bar->value(), 0);
    value->setCurrentValue(1);
    EXPECT_EQ(bar->value(), 99);
    EXPECT_EQ(reports, 8);
}
