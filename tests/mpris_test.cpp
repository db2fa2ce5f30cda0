// The player as the desktop's media controls see it, over a real session bus:
// calls made by another program (dbus-send) press the same buttons.
#include "AudioFixtures.h"
#include "FileHelpers.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const QString Service = "org.mpris.MediaPlayer2.corvanta";

// Calls a method from another process, pumping our event loop while it waits.
bool callFromOutside(const QString &method)
{
    QProcess send;
    // With --print-reply dbus-send waits for the answer and exits with an error if none comes or
    // the answer is an error. A true result therefore means that the method has been carried out
    // and has returned.
    send.start("dbus-send", {"--session", "--print-reply", "--dest=" + Service, "/org/mpris/MediaPlayer2",
                             "org.mpris.MediaPlayer2.Player." + method});
    // The player lives in this process, so it can answer only while our event loop runs. A
    // blocking wait for the program would hold up the very reply it waits for.
    if (!waitUntil([&] { return send.state() == QProcess::NotRunning; }, 5000))
        return false;
    return send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0;
}

// Reads a property from another process.
QString propertyFromOutside(const QString &interface, const QString &name)
{
    QProcess send;
    send.start("dbus-send", {"--session", "--print-reply", "--dest=" + Service, "/org/mpris/MediaPlayer2",
                             "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name});
    waitUntil([&] { return send.state() == QProcess::NotRunning; }, 5000);
    // The raw output of dbus-send, in which strings stand in quotes and booleans read "boolean
    // true"; the tests search for these forms. A failed call leaves it empty, so the searches
    // fail.
    return QString::fromUtf8(send.readAllStandardOutput());
}

// Collects the PropertiesChanged signals the player sends.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    SignalWatch()
    {
        // SLOT names the slot by its text, which is why the class needs Q_OBJECT and the moc file
        // included at the end. The signals arrive through the event loop, not during the call that
        // causes them.
        QDBusConnection::sessionBus().connect(Service, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                              "PropertiesChanged", this,
                                              SLOT(changed(QString, QVariantMap, QStringList)));
    }
    QStringList statuses;
public slots:
    void changed(const QString &, const QVariantMap &properties, const QStringList &)
    {
        // A signal lists only some of the properties, so those without a status are passed over.
        if (properties.contains("PlaybackStatus"))
            statuses << properties["PlaybackStatus"].toString();
    }
};

class MprisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus";
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        // These are globals that outlive the form, so each test sets them back.
        Tocando = false;
        FaixaAtual = 0;
        tone = makeToneMp3(dir.path(), "tom.mp3", 440, 3000);
        // Written before the form is made, as the tests count on a list of two entries. Both are
        // the same tone, which is enough for Next and Previous to move between 0 and 1.
        writeBytes(FileHelpers::executableDirectory() + "Lista.txt", tone + "\r\n" + tone + "\r\n");
        form = std::make_unique<TMainform>();
        form->show();
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp; the form is then null and the file may be
        // absent, and neither call minds.
        form.reset();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    }
    ScratchDir dir;
    std::string tone;
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(MprisTest, TheRootInterfaceIntroducesThePlayer)
{
    ASSERT_TRUE(form->MediaKeys->registered());
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "Identity").contains("\"Corvanta\""));
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "DesktopEntry").contains("\"corvanta\""));
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "CanQuit").contains("boolean false"));
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "CanRaise").contains("boolean true"));
}

TEST_F(MprisTest, CommandsFromTheBusPressTheButtonsAndAreAnnounced)
{
    // Made before the first command, so that no change of status is missed.
    SignalWatch watch;
    ASSERT_TRUE(callFromOutside("Play"));
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2.Player", "PlaybackStatus").contains("\"Playing\""));
    const QString metadata = propertyFromOutside("org.mpris.MediaPlayer2.Player", "Metadata");
    EXPECT_TRUE(metadata.contains("\"tom.mp3\"")) << metadata.toStdString();
    EXPECT_TRUE(metadata.contains("file://")) << metadata.toStdString();

    ASSERT_TRUE(callFromOutside("PlayPause"));
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    ASSERT_TRUE(callFromOutside("Pause")); // already paused: stays paused
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    ASSERT_TRUE(callFromOutside("PlayPause"));
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    ASSERT_TRUE(callFromOutside("Next"));
    EXPECT_EQ(FaixaAtual, 1);
    ASSERT_TRUE(callFromOutside("Previous"));
    EXPECT_EQ(FaixaAtual, 0);
    ASSERT_TRUE(callFromOutside("Stop"));
    EXPECT_FALSE(Tocando);

    waitUntil([&] { return watch.statuses.size() >= 4; }, 2000);
    // Seven commands give four signals: Pause on a paused track changes nothing, and Next and
    // Previous leave the status at Playing. The whole list is compared, so a repeated status would
    // fail.
    EXPECT_EQ(watch.statuses, (QStringList{"Playing", "Paused", "Playing", "Stopped"}));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(MprisTest, ErrorsOfCommandsFromTheBusReachTheErrorBox)
{
    ASSERT_TRUE(callFromOutside("Pause")); // nothing plays: nothing happens
    EXPECT_TRUE(dialogs.shown.empty());
    // The global list and the visible rows are emptied together, so that both agree.
    ListaFaixas = std::make_unique<PathList>(); // an empty list, as the rows below show
    while (form->ListBox1->count() > 0)
        form->ListBox1->remove(0);
    // The call itself succeeds: the error goes to the dialog and not back to the caller as a D-Bus
    // error.
    ASSERT_TRUE(callFromOutside("Next"));
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"List index out of bounds (0)"});
}

#include "mpris_test.moc"
