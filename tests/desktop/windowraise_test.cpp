// Bringing the window back: the desktop's media controls (MPRIS Raise, called
// from another process), through the raise helper.
#include "FileHelpers.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Puts the window through maximised and then minimised before each test, so a raise has an earlier
// state to return to.
class WindowRaiseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
        form = std::make_unique<TMainform>();
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get())); // the first activation maximises
        ASSERT_EQ(form->windowState(), Qt::WindowMaximized);
        form->Panel1DblClick(form.get()); // the banner's double-click minimises
        // The state is a set of flags, so this tests the one bit; the maximised bit may still be
        // set beside it.
        ASSERT_TRUE(form->windowState() & Qt::WindowMinimized);
    }
    // Declared before the form, so it is destroyed after it.
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(WindowRaiseTest, RaiseFromTheMediaControlsBringsTheMinimisedWindowBackMaximised)
{
    ASSERT_FALSE(form->MediaKeys->serviceName().isEmpty()) << "not on the session bus";
    QProcess send;
    // With --print-reply the sender waits for an answer, which this same process must give, so a
    // blocking waitForFinished here would hold up the reply.
    send.start("dbus-send", {"--session", "--print-reply", "--dest=" + form->MediaKeys->serviceName(),
                             "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Raise"});
    ASSERT_TRUE(waitUntil([&] { return send.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !(form->windowState() & Qt::WindowMinimized); }, 30000));
    // Focus is masked out: maximised plus active passes, while a plain restored window leaves 0
    // and fails.
    EXPECT_EQ(form->windowState() & ~Qt::WindowActive, Qt::WindowMaximized);
    EXPECT_TRUE(form->isVisible());
}
