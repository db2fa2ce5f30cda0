/*
 * Builds the main window from a list file written just before it and, on the fake clock, steps its
 * playback by hand. create() has to run first, because the clock helpers use form unchecked.
 * hear(), tick() and position() settle the player's threads before they go on, so a result does
 * not depend on thread timing.
 */
#include "WindowFixture.h"

#include "ErrorDisplay.h"
#include "FileHelpers.h"

#include <unistd.h>

std::string WindowTest::besideExecutable(const std::string &name)
{
    return FileHelpers::executableDirectory() + name;
}

void WindowTest::SetUp()
{
    ::unlink(besideExecutable("Lista.txt").c_str());
    Tocando = false;
    FaixaAtual = 0;
}

void WindowTest::TearDown()
{
    // The window goes first, while dialogs is still there to answer a box it may open.
    form.reset();
    ::unlink(besideExecutable("Lista.txt").c_str());
}

TMainform &WindowTest::create(const std::vector<std::string> &tracks)
{
    std::string list;
    for (const auto &t : tracks)
        list += t + "\r\n";
    writeBytes(besideExecutable("Lista.txt"), list);
    form = std::make_unique<TMainform>();
    form->show();
    return *form;
}

bool startedUp(TMainform &f)
{
    if (!waitUntil([&] { return f.WaveOut.answered(); }, 10000))
        return false;
    // The answer being in is not enough: the queued call that handles it is delivered here, so it
    // cannot move the slider later.
    QCoreApplication::sendPostedEvents(&f.WaveOut, QEvent::MetaCall);
    return true;
}

void FakeClockWindowTest::play(long ms)
{
    hear(ms);
    tick();
}

void FakeClockWindowTest::hear(long ms)
{
    FakeAudio::settle(form->MediaPlayer1);
    audio.advance(ms);
    QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall);
}

void FakeClockWindowTest::tick()
{
    FakeAudio::settle(form->MediaPlayer1);
    if (form->Timer1->isActive()) {
        // As the timer runs it: the window follows the track heard, and the
        // tick's errors are shown once it has returned.
        ErrorDisplay::runThenShow([this] {
            form->MediaPlayer1Notify(form.get());
            form->Timer1Timer(form.get());
        });
        ErrorDisplay::showPosted();
    }
}

long FakeClockWindowTest::position()
{
    FakeAudio::settle(form->MediaPlayer1);
    return form->MediaPlayer1.Position();
}

void FakeClockWindowTest::waitForLength(long ms)
{
    ASSERT_TRUE(waitUntil([&] { return form->MediaPlayer1.Length() == ms; }, 10000));
}
