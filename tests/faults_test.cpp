// Faults the player must survive with one clear message and nothing lost.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Points the program at another sound server for as long as it lives.
class ServerAddress {
public:
    explicit ServerAddress(const std::string &address)
    {
        // Copied before setenv runs, because that call may invalidate the string getenv points to.
        if (const char *old = std::getenv("PULSE_SERVER"))
            saved_ = old;
        ::setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerAddress()
    {
        // An empty optional means the variable was not set at all, so it is removed rather than
        // left set to an empty string.
        if (saved_)
            ::setenv("PULSE_SERVER", saved_->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }
private:
    std::optional<std::string> saved_;
};

class FaultTest : public ::testing::Test {
protected:
    // Tocando and FaixaAtual are globals that outlive a form, so a previous test's values must be
    // cleared. The list goes beside the test executable and is in place before a test builds its
    // form.
    void SetUp() override
    {
        Tocando = false;
        FaixaAtual = 0;
        tone = makeToneMp3(dir.path(), "tom.mp3", 440, 5000);
        writeBytes(FileHelpers::executableDirectory() + "Lista.txt", tone + "\r\n");
    }
    // Runs after the test body's locals are gone, so the form outlives a PrivatePulseServer or
    // ServerAddress made there. The form is destroyed before the list is removed, while the
    // dialogs and scratch folder still exist.
    void TearDown() override
    {
        form.reset();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    }
    ScratchDir dir;
    std::string tone;
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(FaultTest, TheSoundServerStoppingMidTrackIsOneMessageAndPlayWorksOnceItIsBack)
{
    ScratchDir serverDir;
    PrivatePulseServer server(serverDir.path());
    // Set before the form is built, and kept for the whole test so that the restarted server is
    // looked for at the same address.
    ServerAddress address(server.address());
    form = std::make_unique<TMainform>();
    form->show();
    form->BtnPlay->click();
    ASSERT_TRUE(Tocando);
    QTest::qWait(600);

    server.kill();
    ASSERT_TRUE(waitUntil([&] { return !Tocando; }, 3000)) << "the loss went unnoticed";
    // Sampled only once the loss has been noticed. The wait that follows gives a repeated message
    // or a moving bar time to show up.
    const int barValue = form->ProgressBar1->value();
    QTest::qWait(1200);
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"The connection to the sound server was lost."});
    EXPECT_FALSE(form->Timer1->isActive());
    EXPECT_EQ(form->ProgressBar1->value(), barValue) << "the bar must not move while nothing is heard";

    // No server: Play says so clearly.
    form->BtnPlay->click();
    // ASSERT rather than EXPECT, since the next line indexes the second message.
    ASSERT_EQ(dialogs.errors().size(), 2u);
    EXPECT_NE(dialogs.errors()[1].find("sound server"), std::string::npos) << dialogs.errors()[1];
    EXPECT_FALSE(Tocando);

    // The server is back: Play works without restarting the program.
    server.start();
    form->BtnPlay->click();
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    // Still the two earlier messages: the successful Play added none.
    EXPECT_EQ(dialogs.errors().size(), 2u);
}

TEST_F(FaultTest, WithoutASoundServerTheWindowOpensAndPlayReportsIt)
{
    // Nothing is ever created at this path in the scratch folder, so connecting must fail. Opening
    // the window has to stay silent; only Play may report it.
    ServerAddress address("unix:" + dir.file("no-server-here"));
    form = std::make_unique<TMainform>();
    form->show();
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(form->TrackBar1->value(), 0);
    form->BtnPlay->click();
    ASSERT_EQ(dialogs.errors().size(), 1u);
    EXPECT_NE(dialogs.errors()[0].find("Cannot connect to the sound server"), std::string::npos) << dialogs.errors()[0];
    EXPECT_FALSE(Tocando);
}

TEST_F(FaultTest, ATrackDeletedOrCutShortWhilePlayingEndsAndTheNextFollows)
{
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
    const std::string next = makeToneMp3(dir.path(), "next.mp3", 880, 400);
    // Each round rebuilds the doomed file, the list, the globals and the form, because the first
    // round destroys the file and leaves FaixaAtual at 1.
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "deleted");
        const std::string doomed = dir.file("doomed.mp3");
        writeBytes(doomed, readBytes(makeToneMp3(dir.path(), "long.mp3", 440, 2000)));
        writeBytes(FileHelpers::executableDirectory() + "Lista.txt", doomed + "\r\n" + next + "\r\n");
        Tocando = false;
        FaixaAtual = 0;
        form = std::make_unique<TMainform>();
        form->show();
        form->BtnPlay->click();
        QTest::qWait(300);
        // Truncating to a quarter shrinks the file itself, also for a descriptor already open on
        // it: 32000 bytes would become 8000. Unlinking removes only the name, and an open
        // descriptor can still read everything.
        if (cut)
            ASSERT_EQ(::truncate(doomed.c_str(), static_cast<off_t>(readBytes(doomed).size() / 4)), 0);
        else
            ASSERT_EQ(::unlink(doomed.c_str()), 0);
        // FaixaAtual counts from 0, so 1 is the second line of the list.
        EXPECT_TRUE(waitUntil([&] { return FaixaAtual == 1; }, 5000)) << "the next track did not follow";
        EXPECT_TRUE(Tocando);
        EXPECT_TRUE(dialogs.shown.empty());
        form.reset();
    }
}

// With four more entries waiting, a player that tried each of them against the dead server would
// raise several errors. Exactly one is accepted, and the timer must have stopped.
TEST_F(FaultTest, TheSoundServerGoneAtATracksEndIsOneMessageForTheWholeList)
{
    ScratchDir serverDir;
    PrivatePulseServer server(serverDir.path());
    ServerAddress address(server.address());
    std::string list;
    // Five short tones at 500, 550, 600, 650 and 700, one per line of the list.
    for (int i = 0; i < 5; ++i)
        list += makeToneMp3(dir.path(), "t" + std::to_string(i) + ".mp3", 500 + 50 * i, 300) + "\r\n";
    writeBytes(FileHelpers::executableDirectory() + "Lista.txt", list);
    form = std::make_unique<TMainform>();
    form->show();
    form->BtnPlay->click();
    // The moment the first track has been heard to its end, before the tick moves on.
    ASSERT_TRUE(waitUntil([&] { return form->MediaPlayer1.Position() == form->MediaPlayer1.Length(); }, 5000));
    server.kill();
    ASSERT_TRUE(waitUntil([&] { return !Tocando; }, 3000));
    // Leaves time for late ticks to add further messages before they are counted.
    QTest::qWait(1200);
    EXPECT_EQ(dialogs.errors().size(), 1u) << "one message, not one per entry or per tick";
    EXPECT_FALSE(form->Timer1->isActive());
}
