// The progress bar as a way to move in a track: where a press and a drag move
// to, the times it shows, and what a screen reader reads as its value.
#include "SeekBar.h"

#include <QAccessible>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

class SeekBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(240, 40);
        bar = new QProgressBar(&window);
        bar->setGeometry(20, 10, 200, 11);
        bar->setTextVisible(false);
        seek = SeekBar::install(bar);
        seek->show(1000, 10000);
        window.show();
    }
    QPoint at(double fraction) const { return QPoint(int(fraction * bar->width()), bar->height() / 2); }

    QWidget window;
    QProgressBar *bar = nullptr;
    SeekBar *seek = nullptr;
};

} // namespace

TEST(SeekBarTime, ShowsMinutesAndSecondsAndHoursWhenThereAreAny)
{
    struct Case {
        long ms;
        const char *text;
    };
    for (const Case &c : {Case{0, "0:00"}, Case{999, "0:00"}, Case{83000, "1:23"}, Case{296000, "4:56"},
                          Case{3599999, "59:59"}, Case{3723000, "1:02:03"}, Case{36000000, "10:00:00"}})
        EXPECT_EQ(SeekBar::timeText(c.ms).toStdString(), c.text) << c.ms;
}

// A press asks for the time under the pointer at once; a drag moves the bar
// along without asking, and the release asks for where it ended.
TEST_F(SeekBarTest, APressAndADragAskForTheTimeUnderThePointer)
{
    QSignalSpy asked(seek, &SeekBar::seekTo);
    QTest::mousePress(bar, Qt::LeftButton, {}, at(0.25));
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).value<long>(), 2500);
    EXPECT_TRUE(seek->held());
    QTest::mouseMove(bar, at(0.75));
    EXPECT_EQ(bar->value(), 7500) << "the bar follows the pointer";
    EXPECT_EQ(asked.count(), 1);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, at(0.75));
    ASSERT_EQ(asked.count(), 2);
    EXPECT_EQ(asked.at(1).at(0).value<long>(), 7500);
    EXPECT_FALSE(seek->held());
    QTest::mousePress(bar, Qt::RightButton, {}, at(0.5));
    EXPECT_EQ(asked.count(), 2) << "only the left button moves";
}

TEST_F(SeekBarTest, AScreenReaderReadsThePositionAndTheLength)
{
    seek->show(83000, 296000);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Value).toStdString(), "1:23 de 4:56");
}
