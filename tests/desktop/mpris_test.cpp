// The player as the desktop's media controls see it, over a real session bus:
// calls made by another program (dbus-send, gdbus) press the same buttons.
#include "AudioFixtures.h"
#include "DesktopState.h"
#include "FileHelpers.h"
#include "Id3Fixtures.h"
#include "OutputVolume.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// The tags' pictures go to a scratch cache folder, not the user's.
class ScratchCache : public ::testing::Environment {
public:
    // Runs once before the first test, so the variable is set by the time a window or bus object
    // is made. The folder is held in a member because it has to outlive every test, not just this
    // call.
    void SetUp() override
    {
        cache_ = std::make_unique<ScratchDir>();
        ::setenv("XDG_CACHE_HOME", cache_->path().c_str(), 1);
    }
    void TearDown() override { cache_.reset(); }

private:
    std::unique_ptr<ScratchDir> cache_;
};
// Registered while globals are initialised, before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here may delete it; the pointer is kept only to give the call a
// declaration to sit in.
[[maybe_unused]] const auto *scratchCache = ::testing::AddGlobalTestEnvironment(new ScratchCache);

const QString Service = "org.mpris.MediaPlayer2.corvanta";
const QString PlayerInterface = "org.mpris.MediaPlayer2.Player";

// What one dbus-send run gave. A refused call has ok false and the bus error's name in err, which
// is where the tests of refusals look for it.
struct Reply {
    bool ok = false; // answered without an error
    QString out, err;
};

// Runs dbus-send against the player from another process, pumping our event
// loop while it waits for the answer.
Reply fromOutside(const QStringList &call)
{
    QProcess send;
    // --print-reply makes dbus-send wait for the answer. Without it the program would exit as soon
    // as the message was sent, and its exit code would say nothing of how the call went.
    send.start("dbus-send", QStringList{"--session", "--print-reply", "--dest=" + Service, "/org/mpris/MediaPlayer2"} + call);
    // The player under test lives in this process, so a blocking wait here would keep it from
    // answering the very call being waited for.
    waitUntil([&] { return send.state() == QProcess::NotRunning; }, 30000);
    return {send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0,
            QString::fromUtf8(send.readAllStandardOutput()), QString::fromUtf8(send.readAllStandardError())};
}

// Calls a method of the player interface from another process.
bool callFromOutside(const QString &method, const QStringList &arguments = {})
{
    return fromOutside(QStringList{PlayerInterface + "." + method} + arguments).ok;
}

// Reads a property from another process.
QString propertyFromOutside(const QString &interface, const QString &name)
{
    // Gives the text as dbus-send prints it, type names and quotes included, so callers search it
    // for pieces such as "boolean false" or a quoted string instead of comparing it whole.
    return fromOutside({"org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name}).out;
}

bool setVolumeFromOutside(double volume)
{
    // QString::number writes up to six significant digits with a point whatever the locale, which
    // is enough for test values such as 0.999.
    return fromOutside({"org.freedesktop.DBus.Properties.Set", "string:" + PlayerInterface, "string:Volume",
                        "variant:double:" + QString::number(volume)})
        .ok;
}

double volumeFromOutside()
{
    const QString reply = propertyFromOutside(PlayerInterface, "Volume");
    // Takes the number after the type name: a reply ending in "double 0.6" gives 0.6. A reply
    // without one gives -1, which no slider position stands for, so a failed read cannot pass as a
    // level.
    const QRegularExpressionMatch match = QRegularExpression("double ([-0-9.e+]+)").match(reply);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

// Collects the PropertiesChanged signals the player sends.
class SignalWatch : public QObject {
    Q_OBJECT
public:
    // Make the watch before the first command of a test, since signals sent earlier are not seen.
    // The slots run from the event loop, so tests wait for the lists to fill before they compare
    // them.
    SignalWatch()
    {
        QDBusConnection::sessionBus().connect(Service, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                              "PropertiesChanged", this,
                                              SLOT(changed(QString, QVariantMap, QStringList)));
        QDBusConnection::sessionBus().connect(Service, "/org/mpris/MediaPlayer2", PlayerInterface, "Seeked", this,
                                              SLOT(seeked(qlonglong)));
    }
    // Positions in microseconds, as the bus carries them; MediaPlayer1.Position() counts in
    // milliseconds. Like the other lists, this one grows by an entry per announcement, in order of
    // arrival, so repeats show up too.
    QList<qlonglong> seeks;
    QStringList statuses;
    QList<double> volumes;
    QStringList titles;
public slots:
    void seeked(qlonglong position) { seeks << position; }
    void changed(const QString &, const QVariantMap &properties, const QStringList &)
    {
        // A signal names only the properties it is about. Without the contains() checks, each
        // signal would add an empty or zero entry to the lists it has nothing to say on.
        if (properties.contains("PlaybackStatus"))
            statuses << properties["PlaybackStatus"].toString();
        if (properties.contains("Volume"))
            volumes << properties["Volume"].toDouble();
        // The metadata is a map nested inside a variant, which Qt hands over still packed as a
        // QDBusArgument; toMap() on the variant would give an empty map, hence the cast.
        if (properties.contains("Metadata"))
            titles << qdbus_cast<QVariantMap>(properties["Metadata"].value<QDBusArgument>())["xesam:title"].toString();
    }
};

class MprisTest : public ::testing::Test {
protected:
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does; with no
    // window made, its reset finds a null pointer and does nothing.
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus";
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test sound server (PULSE_SERVER)";
        tone = makeToneMp3(dir.path(), "tom.mp3", 440, 3000);
        // Both rows name the same file, so a move between them shows in FaixaAtual and the track
        // id, not in the title or the path.
        start(tone + "\r\n" + tone + "\r\n");
    }
    void TearDown() override
    {
        form.reset();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
    }
    // A new window over a list file holding these bytes.
    void start(const std::string &list)
    {
        // The old window goes before the new one is made, so that two never stand at once: a bus
        // name has a single owner, and the new window needs it.
        form.reset();
        // These two are globals and outlive the window, so what the last one left in them has to
        // be put back by hand before another is built.
        Tocando = false;
        FaixaAtual = 0;
        writeBytes(FileHelpers::executableDirectory() + "Lista.txt", list);
        form = std::make_unique<TMainform>();
        form->show();
    }
    void emptyTheList()
    {
        // The list and the rows are separate things and both must be emptied. Only the memory and
        // the window change; Lista.txt keeps its lines.
        ListaFaixas = std::make_unique<PathList>(); // as the rows below show
        while (form->ListBox1->count() > 0)
            form->ListBox1->remove(0);
    }
    // What the commands may change, to see that they did not.
    struct Observed {
        bool tocando;
        int faixaAtual, slider, entries, rows;
        TMediaPlayer::Mode mode;
        // The defaulted comparison covers every member, so a field added to the struct is compared
        // without further work, provided observe() fills it in.
        bool operator==(const Observed &) const = default;
    };
    Observed observe() const
    {
        // The values are matched to the members by position. Four of them are plain ints, so two
        // swapped here would still compile; keep the order of the struct.
        return {Tocando,           FaixaAtual,
                form->TrackBar1->value(), ListaFaixas->count(),
                form->ListBox1->count(),  form->MediaPlayer1.mode()};
    }

    ScratchDir dir;
    std::string tone;
    ModalDialogs dialogs;
    // Declared last, so even without TearDown it would be destroyed first, while the dialogs, the
    // scratch folder and the tone are still there.
    std::unique_ptr<TMainform> form;
};

} // namespace

TEST_F(MprisTest, TheRootInterfaceIntroducesThePlayer)
{
    ASSERT_TRUE(form->MediaKeys->registered());
    // The quotes are part of the search: dbus-send prints strings between them, so this matches
    // the whole value and not a longer name that contains it.
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "Identity").contains("\"Corvanta\""));
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "DesktopEntry").contains("\"io.github.corvanta.corvanta\""));
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "CanQuit").contains("boolean false"));
    EXPECT_TRUE(propertyFromOutside("org.mpris.MediaPlayer2", "CanRaise").contains("boolean true"));
}

// The exit asks its question in the window: Quit from the bus (CanQuit is
// false) neither closes the window nor asks nor saves.
TEST_F(MprisTest, QuitFromTheBusLeavesThePlayerAsItIs)
{
    const std::string listFile = FileHelpers::executableDirectory() + "Lista.txt";
    // Taken before the call, so the comparison at the end catches any rewriting of the list, not
    // just the loss of it.
    const std::string before = readBytes(listFile);
    ASSERT_TRUE(fromOutside({"org.mpris.MediaPlayer2.Quit"}).ok);
    ASSERT_TRUE(callFromOutside("Play")); // runs after anything the quit could have asked for
    EXPECT_TRUE(Tocando);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(readBytes(listFile), before);
}

TEST_F(MprisTest, CommandsFromTheBusPressTheButtonsAndAreAnnounced)
{
    // Made before the first command, so that the first "Playing" is caught.
    SignalWatch watch;
    ASSERT_TRUE(callFromOutside("Play"));
    EXPECT_TRUE(Tocando);
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "PlaybackStatus").contains("\"Playing\""));
    const QString metadata = propertyFromOutside(PlayerInterface, "Metadata");
    EXPECT_TRUE(metadata.contains("\"tom.mp3\"")) << metadata.toStdString();
    EXPECT_TRUE(metadata.contains("file://")) << metadata.toStdString();

    // From playing, PlayPause pauses; from paused, the second one below resumes. Pause, by
    // contrast, goes one way only, which is why it is tried on a paused track in between.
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

    // The result is not checked on purpose: if a signal is missing, the comparison that follows
    // prints the list that did arrive.
    waitUntil([&] { return watch.statuses.size() >= 4; }, 2000);
    // Seven calls give four entries. The Pause of a paused track changes nothing, and Next and
    // Previous go from one playing track to another, so none of the three announces a status.
    EXPECT_EQ(watch.statuses, (QStringList{"Playing", "Paused", "Playing", "Stopped"}));
    EXPECT_TRUE(dialogs.shown.empty());
}

// The media controls move in the track: Seek by an offset, SetPosition of the
// current track (a stale track id, or a position past the end, does nothing),
// each followed by Seeked with the position reached, which Position then
// reads; CanSeek while a track is open.
TEST_F(MprisTest, TheMediaControlsSeekAndHearOfEverySeek)
{
    SignalWatch watch;
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "CanSeek").contains("boolean false"));
    ASSERT_TRUE(callFromOutside("Play"));
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "CanSeek").contains("boolean true"));
    ASSERT_TRUE(callFromOutside("Pause")); // paused, the position stands still
    // Taken after the pause, so the sums below are exact. How far the tone ran before the pause
    // differs from run to run, so the test works from this value instead of a fixed one.
    const long before = form->MediaPlayer1.Position();
    // The offset is in microseconds: 1500000 moves the player 1500 ms on from where it stood, and
    // the track stays paused.
    ASSERT_TRUE(callFromOutside("Seek", {"int64:1500000"}));
    EXPECT_EQ(form->MediaPlayer1.Position(), before + 1500);
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Paused);
    // The number at the end of the track id is the row in the list, here row 0, the current one.
    // SetPosition is absolute: 500000 gives 500 ms, wherever the Seek had left off.
    ASSERT_TRUE(callFromOutside("SetPosition", {"objpath:/org/corvanta/track/0", "int64:500000"}));
    EXPECT_EQ(form->MediaPlayer1.Position(), 500);
    // Row 1 holds the same file, yet it is not the current track, so its id counts as stale. The
    // next call has the right id but asks for 9 s of a 3 s tone.
    ASSERT_TRUE(callFromOutside("SetPosition", {"objpath:/org/corvanta/track/1", "int64:2000000"}));
    ASSERT_TRUE(callFromOutside("SetPosition", {"objpath:/org/corvanta/track/0", "int64:9000000"}));
    EXPECT_EQ(form->MediaPlayer1.Position(), 500) << "a stale track or a time past its end does nothing";
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "Position").contains("int64 500000"));
    ASSERT_TRUE(waitUntil([&] { return watch.seeks.size() >= 2; }, 10000));
    // Only the two moves that happened are reported. If the pause fell at 200 ms, the list is
    // 1700000 and 500000; the two ignored calls add nothing.
    EXPECT_EQ(watch.seeks, (QList<qlonglong>{(before + 1500) * 1000LL, 500000}));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(MprisTest, ErrorsOfCommandsFromTheBusReachTheErrorBox)
{
    ASSERT_TRUE(callFromOutside("Pause")); // nothing plays: nothing happens
    EXPECT_TRUE(dialogs.shown.empty());
    emptyTheList();
    // The call itself succeeds although its command fails: the client gets an ordinary answer, and
    // the failure goes to the user in the box.
    ASSERT_TRUE(callFromOutside("Next"));
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"List index out of bounds (0)"});
}

TEST_F(MprisTest, ACallIsAnsweredAtOnceWhileItsCommandShowsAnErrorBox)
{
    emptyTheList();
    QProcess client;
    // The client gives up after 10 s, well inside the 30 s the callback below waits. An answer
    // held back until the box closed would therefore make gdbus exit with an error, and the flag
    // would stay false.
    client.start("gdbus", {"call", "--session", "--dest", Service, "--object-path", "/org/mpris/MediaPlayer2",
                           "--method", PlayerInterface + ".Play", "--timeout", "10"});
    bool answeredWhileOpen = false;
    // Runs while the box is open, which is what lets the test tell an answer given during the box
    // from one given after it.
    dialogs.whileOpen = [&] {
        answeredWhileOpen = waitUntil([&] { return client.state() == QProcess::NotRunning; }, 30000) &&
                            client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    };
    // Both conditions are needed: the client is expected to finish while the box is still up, and
    // the test must not go on until that box has closed.
    ASSERT_TRUE(waitUntil([&] { return client.state() == QProcess::NotRunning && dialogs.depth == 0; }, 30000));
    EXPECT_TRUE(answeredWhileOpen) << client.readAllStandardError().toStdString();
    EXPECT_EQ(dialogs.errors(), std::vector<std::string>{"List index out of bounds (0)"});
}

struct BoxCase {
    const char *name;
    // Does what a user would do in the window. The action must leave what observe() reads as it
    // was, because the test compares the state from before it with the state after it.
    std::function<void(TMainform &)> open;
    const char *shown; // the kind of box FakeDialogs records, or "" for the file dialog
    // Lets GoogleTest print the case by its name; otherwise it would dump the bytes of the struct,
    // std::function included.
    friend void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }
};

class CommandsWhileABoxIsOpen : public MprisTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(CommandsWhileABoxIsOpen, AreAnsweredAndIgnored)
{
    const Observed before = observe();
    bool answered = false;
    Observed meanwhile{};
    dialogs.whileOpen = [&] {
        // The chain stops at the first call that fails, so answered is true only if all five were.
        // Each would show if obeyed: the first three in the track or the mode, the volume as
        // slider position 50, and OpenUri as a third entry and row.
        answered = callFromOutside("Play") && callFromOutside("Next") && callFromOutside("PlayPause") &&
                   setVolumeFromOutside(0.5) && callFromOutside("OpenUri", {"string:" + Mpris::fileUrl(tone)});
        QCoreApplication::sendPostedEvents(); // whatever the calls left queued
        meanwhile = observe();
    };
    GetParam().open(*form);
    // No second box was opened on top of the first by the calls made during it.
    ASSERT_EQ(dialogs.deepest, 1);
    // File dialogs are recorded in openRequests, not in shown, so the empty string picks which of
    // the two lists must hold the one box.
    if (*GetParam().shown)
        ASSERT_EQ(dialogs.shown.size(), 1u);
    else
        ASSERT_EQ(dialogs.openRequests.size(), 1u);
    EXPECT_TRUE(answered);
    EXPECT_EQ(meanwhile, before);
    // A command put off until the box closed would run here, so the last comparison would see its
    // effect.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(observe(), before); // dropped, not held for later
}

// The names end up in the test names, where GoogleTest allows letters, digits and underscores
// only. Note the second case: the Pause button with nothing open raises an error box, while Pause
// from the bus in the same state does nothing.
INSTANTIATE_TEST_SUITE_P(
    Boxes, CommandsWhileABoxIsOpen,
    ::testing::Values(BoxCase{"question_box", [](TMainform &f) { f.BtnSair->click(); }, "question"},
                      BoxCase{"error_box", [](TMainform &f) { f.BtnPause->click(); }, "error"}, // nothing open
                      BoxCase{"file_dialog", [](TMainform &f) { f.menuAdicionar->trigger(); }, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MprisTest, ABurstOfNextCallsOnMissingFilesLeavesOneBoxAndNoCrash)
{
    start(dir.file("falta1.mp3") + "\r\n" + dir.file("falta2.mp3") + "\r\n" + dir.file("falta3.mp3") + "\r\n");
    // Four clients side by side, each on a bus connection of its own, 750 calls
    // each, every call waiting for its answer.
    std::atomic<int> finished{0}, unanswered{0};
    std::vector<std::thread> clients;
    // These threads may block in bus.call() because the player answers from the main thread, which
    // keeps its event loop running in the waits below. The counters are atomic since all the
    // threads and the main one touch them.
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            const QString name = QString("burst client %1").arg(c);
            {
                // The inner block ends the life of this object before disconnectFromBus: the
                // connection is not closed while a QDBusConnection still refers to it.
                QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
                for (int i = 0; i < 750; ++i) {
                    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
                        Service, "/org/mpris/MediaPlayer2", PlayerInterface, "Next"));
                    // An error reply and a call that timed out both count as unanswered.
                    if (reply.type() != QDBusMessage::ReplyMessage)
                        ++unanswered;
                }
            }
            QDBusConnection::disconnectFromBus(name);
            ++finished;
        });
    // Holds the first box open until all 3000 calls (4 times 750) have been answered, so nearly
    // all of them arrive while a box is up. A box opened after that closes at once, as the count
    // is already 4.
    dialogs.whileOpen = [&] { waitUntil([&] { return finished == 4; }, 600000); };
    const bool ended = waitUntil([&] { return finished == 4 && dialogs.depth == 0; }, 600000);
    // The joins come before the assertion because a failed ASSERT leaves the function, and
    // destroying a thread that has not been joined ends the whole program.
    for (std::thread &client : clients)
        client.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(unanswered, 0) << "every call answered";
    EXPECT_EQ(dialogs.deepest, 1) << "one box at a time";
    // Each file started says once that it is not there; the open's answer comes
    // from the player's thread, so the Nexts that run before the first box
    // opens (more of them on a busy machine) each add one, and the rest, far
    // more, are ignored while boxes are open.
    ASSERT_FALSE(dialogs.errors().empty());
    EXPECT_LE(dialogs.errors().size(), 16u);
    for (const std::string &error : dialogs.errors())
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    EXPECT_FALSE(Tocando);
}

// What the desktop reads while a failure's box is open: the player as it is.
TEST_F(MprisTest, WhileTheBoxOfAFailureIsOpenTheDesktopSeesNothingPlaying)
{
    const std::string text = dir.file("texto.mp3");
    writeBytes(text, "not sound at all\n");
    // Two roads to a failure: a call from the bus while another track plays, and a file that opens
    // but turns out not to be sound. The first leaves tom.mp3 to be forgotten; the second starts a
    // new window over a list of its own.
    const std::vector<std::pair<const char *, std::function<void()>>> failures = {
        {"open_uri_of_a_missing_file",
         [&] {
             form->BtnPlay->click();
             callFromOutside("OpenUri", {"string:" + Mpris::fileUrl(dir.file("falta.mp3"))});
         }},
        {"unplayable_track_found_at_a_tick",
         [&] {
             start(text + "\r\n");
             form->BtnPlay->click();
         }},
    };
    for (const auto &[name, fail] : failures) {
        SCOPED_TRACE(name);
        // Both failures share the fixture's dialogs, so the record is cleared to let the wait
        // below count exactly one error for each.
        dialogs.shown.clear();
        QString status, metadata;
        dialogs.whileOpen = [&] {
            status = propertyFromOutside(PlayerInterface, "PlaybackStatus");
            metadata = propertyFromOutside(PlayerInterface, "Metadata");
        };
        fail();
        ASSERT_TRUE(waitUntil([&] { return dialogs.errors().size() == 1 && dialogs.depth == 0; }, 30000));
        // The status starts out empty, so this also shows that the callback ran and its read
        // worked; the two checks after it look only for names that must be absent.
        EXPECT_TRUE(status.contains("\"Stopped\"")) << status.toStdString();
        EXPECT_FALSE(metadata.contains("tom.mp3")) << metadata.toStdString();
        EXPECT_FALSE(metadata.contains("texto.mp3")) << metadata.toStdString();
    }
}

TEST_F(MprisTest, WhenTheSoundServerGoesTheDesktopSeesNothingPlayingWhileItsBoxIsOpen)
{
    ScratchDir serverDir;
    PrivatePulseServer server(serverDir.path());
    // Set before start(), so that the new window finds this server and not the one shared by the
    // other tests.
    ServerAddress address(server.address());
    start(tone + "\r\n"); // a window playing on the server of this test's own
    form->BtnPlay->click();
    // Waits until the position moves, so that the server is lost in the middle of playing and not
    // before the sound has begun.
    ASSERT_TRUE(waitUntil([&] { return form->MediaPlayer1.Position() > 0; }, 20000));
    QString status;
    dialogs.whileOpen = [&] { status = propertyFromOutside(PlayerInterface, "PlaybackStatus"); };
    server.kill();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty() && dialogs.depth == 0; }, 30000));
    EXPECT_TRUE(status.contains("\"Stopped\"")) << status.toStdString();
    form.reset(); // off the server before it goes
}

TEST_F(MprisTest, VolumeIsTheSlidersLevelReadAndWritten)
{
    // Done in a destructor so that the level is put back even when an ASSERT leaves the test
    // early.
    struct FullVolumeAgain { // for the suites that listen
        ~FullVolumeAgain() { runProgram({"pactl", "set-sink-volume", testSink(), "100%"}); }
    } fullVolumeAgain;
    SignalWatch watch;
    // The slider runs upside down: 0 is full volume and the level is (100 - position) / 100, so
    // position 40 reads as 0.6.
    form->TrackBar1->setValue(40);
    EXPECT_DOUBLE_EQ(volumeFromOutside(), 0.6);
    QTest::keyClick(form->TrackBar1, Qt::Key_End); // the user moves it
    const int moved = form->TrackBar1->value();
    // The position reached is read from the slider and not assumed; this check makes sure that the
    // key really moved it, as the list of announcements below counts on a change.
    ASSERT_NE(moved, 40);
    EXPECT_DOUBLE_EQ(volumeFromOutside(), (100 - moved) / 100.0);

    struct Write {
        double volume;
        int position;
    };
    OutputVolume reader; // follows the device's level as it changes
    // 7.0 is held to full volume and 0.999 rounds to it, both position 0. -1.0 is held at position
    // 99, the quietest one, so it leaves the slider where 0.01 had just put it.
    for (const Write w : {Write{0.25, 75}, Write{7.0, 0}, Write{0.01, 99}, Write{-1.0, 99}, Write{0.999, 0}}) {
        ASSERT_TRUE(setVolumeFromOutside(w.volume));
        ASSERT_TRUE(waitUntil([&] { return form->TrackBar1->value() == w.position; }, 5000)) << w.volume;
        // the device follows as it does when the slider is moved by hand
        const uint32_t level = static_cast<uint32_t>((100 - w.position) * 65535 / 100);
        EXPECT_TRUE(waitUntil(
            [&] {
                // Both channels are packed into one word of two 16-bit halves. Position 75 gives
                // 25 * 65535 / 100 = 16383, or 0x3FFF, and so the word 0x3FFF3FFF. It is polled
                // because the device follows a little after the slider.
                uint32_t word = 0;
                return reader.getVolume(word) && word == (level | (level << 16));
            },
            5000))
            << w.volume;
        // What is read back is the slider's level, not the number written: after -1.0 it is 0.01,
        // after 0.999 it is 1.
        EXPECT_DOUBLE_EQ(volumeFromOutside(), (100 - w.position) / 100.0);
    }
    waitUntil([&] { return watch.volumes.size() >= 6; }, 2000);
    // Seven settings, six announcements: writing -1.0 leaves the slider at 99, where it already
    // was, so nothing is announced for it.
    EXPECT_EQ(watch.volumes, (QList<double>{0.6, (100 - moved) / 100.0, 0.25, 1.0, 0.01, 1.0}));
}

TEST_F(MprisTest, OpenUriAppendsTheFileByItsRawBytesAndPlaysIt)
{
    // A name that is not UTF-8 (Latin-1 "á"), with characters a URI escapes.
    const std::string path = dir.path() + "/Ol\xE1 & 100%.mp3";
    writeBytes(path, readBytes(tone));
    struct Remove { // the scratch folder's own cleanup cannot name it
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{path};
    // The file name is escaped by hand, so the test does not lean on Mpris::fileUrl: the byte E1
    // becomes %E1, the space %20, & becomes %26 and % becomes %25. The folder's slashes are left
    // bare.
    const QString uri = "file://" + QUrl::toPercentEncoding(QString::fromStdString(dir.path()), "/") +
                        "/Ol%E1%20%26%20100%25.mp3";
    ASSERT_TRUE(callFromOutside("OpenUri", {"string:" + uri}));
    ASSERT_TRUE(waitUntil([] { return Tocando; }, 5000));
    ASSERT_EQ(ListaFaixas->count(), 3);
    // Compared byte for byte. A path that had passed through UTF-8 text on the way would have lost
    // the lone E1 byte and would no longer name the file.
    EXPECT_EQ(ListaFaixas->get(2), path);
    EXPECT_EQ(form->ListBox1->count(), 3);
    EXPECT_EQ(FaixaAtual, 2);
    EXPECT_EQ(form->MediaPlayer1.mode(), TMediaPlayer::Mode::Playing);
    EXPECT_TRUE(dialogs.shown.empty());

    const QString metadata = propertyFromOutside(PlayerInterface, "Metadata");
    EXPECT_TRUE(metadata.contains("\"" + uri + "\"")) << metadata.toStdString(); // the same bytes, encoded
    // The title is text to be shown, so here the byte E1 has been read as "á", while the URL above
    // keeps the raw byte.
    EXPECT_TRUE(metadata.contains("\"Olá & 100%.mp3\"")) << metadata.toStdString();
}

TEST_F(MprisTest, PlayerctlOpensATrackAndSeesItsTagsAndTheVolume)
{
    const std::string path = dir.file("marcada.mp3");
    // An ID3v2 tag stands at the head of a file, so it is put before the sound.
    writeBytes(path, id3v2Tag("Canção do Mar", "Ana Lú", "Ondas") + readBytes(tone));
    // playerctl, the desktop's reference client, run as another process.
    auto playerctl = [](const QStringList &arguments) {
        QProcess run;
        // playerctl names a player by what follows "org.mpris.MediaPlayer2." in its bus name.
        run.start("playerctl", QStringList{"--player=corvanta"} + arguments);
        waitUntil([&] { return run.state() == QProcess::NotRunning; }, 30000);
        return QString::fromUtf8(run.readAllStandardOutput()).trimmed();
    };
    const QString uri = Mpris::fileUrl(path);
    playerctl({"open", uri});
    // The file is added behind the two rows from SetUp, so it plays as index 2.
    ASSERT_TRUE(waitUntil([] { return Tocando && FaixaAtual == 2; }, 5000));
    QString seen;
    // The tags may arrive after the track has started, and until then the title is the file name;
    // hence the polling until the tag's title shows.
    EXPECT_TRUE(waitUntil(
        [&] {
            seen = playerctl({"metadata", "--format", "{{title}}|{{artist}}|{{album}}|{{xesam:url}}"});
            return seen.startsWith("Canção do Mar");
        },
        10000));
    EXPECT_EQ(seen, "Canção do Mar|Ana Lú|Ondas|" + uri);

    struct FullVolumeAgain {
        ~FullVolumeAgain() { runProgram({"pactl", "set-sink-volume", testSink(), "100%"}); }
    } fullVolumeAgain;
    playerctl({"volume", "0.4"});
    // 0.4 on the bus is position 100 - 40 = 60 on the slider.
    ASSERT_TRUE(waitUntil([&] { return form->TrackBar1->value() == 60; }, 5000));
    EXPECT_DOUBLE_EQ(playerctl({"volume"}).toDouble(), 0.4);
    EXPECT_EQ(playerctl({"status"}), "Playing");
}

struct RefusedUri {
    const char *uri;
    // The end of the bus error's name, searched for in what dbus-send writes to its error output.
    const char *error;
    friend void PrintTo(const RefusedUri &c, std::ostream *os) { *os << c.uri; }
};

class OpenUriRefuses : public MprisTest, public ::testing::WithParamInterface<RefusedUri> {};

TEST_P(OpenUriRefuses, WithAnErrorAndAddsNothing)
{
    const Reply reply = fromOutside({PlayerInterface + ".OpenUri", QString("string:") + GetParam().uri});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.err.contains(GetParam().error)) << reply.err.toStdString();
    // Lets anything the refused call might have queued run first, so that the counts below would
    // show it. The two entries are the ones from SetUp.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ListaFaixas->count(), 2);
    EXPECT_EQ(form->ListBox1->count(), 2);
    EXPECT_FALSE(Tocando);
}

// The first two are well formed but name no local file: another scheme, then another host. The
// last two are malformed: %zz is not a hexadecimal escape, and a bare path has no scheme.
INSTANTIATE_TEST_SUITE_P(Uris, OpenUriRefuses,
                         ::testing::Values(RefusedUri{"http://example.com/a.mp3", "Error.NotSupported"},
                                           RefusedUri{"file://outra/a.mp3", "Error.NotSupported"},
                                           RefusedUri{"file:///a%zz.mp3", "Error.InvalidArgs"},
                                           RefusedUri{"/home/a.mp3", "Error.InvalidArgs"}));

TEST_F(MprisTest, MetadataCarriesTheId3TagsElseTheFileName)
{
    const std::string sound = readBytes(tone);
    // The same picture bytes go into both the 2.4 and the 2.3 tag, which is what lets the end of
    // the test ask for one stored copy.
    const std::string cover = pictureBytes(JpegStart, 50000);
    const std::string v24 = dir.file("v24.mp3"), v23 = dir.file("v23.mp3"), v1 = dir.file("v1.mp3");
    writeBytes(v24, id3v2TagOf(4, {id3Text(4, "TIT2", "Canção do Mar"), id3Text(4, "TPE1", "Ana Lú"),
                                   id3Text(4, "TALB", "Ondas"), id3Text(4, "TRCK", "3/12"),
                                   id3Text(4, "TPE2", "Vários"), id3Text(4, "TCON", "Bossa Nova"),
                                   id3Picture(4, 3, "image/jpeg", cover)}) +
                        sound);
    writeBytes(v23, id3v2TagOf(3, {id3Text(3, "TIT2", "Outra"), id3Text(3, "TRCK", "7"), id3Text(3, "TCON", "(17)"),
                                   id3Picture(3, 3, "image/jpeg", cover)}) +
                        sound);
    // An ID3v1 tag stands at the end of the file, so here the sound comes first.
    writeBytes(v1, sound + id3v1Tag("Velho", "Bob", "Disco", 5));
    // The order matters: row i of the list is checked against expected[i], and i is also the
    // number in the track id.
    start(v24 + "\r\n" + v23 + "\r\n" + v1 + "\r\n" + tone + "\r\n");

    // What dbus-send prints of the keys, with their types.
    auto number = [](int n) { return QString(R"("xesam:trackNumber"\s+variant\s+int32 %1\s)").arg(n); };
    // The value is spread over several lines in the printed reply; \s+ spans the line breaks and
    // the indentation. Artist and genre are lists even when they hold a single name.
    auto list = [](const char *key, const char *value) {
        return QString(R"("%1"\s+variant\s+array \[\s+string "%2"\s+\])").arg(key, QString::fromUtf8(value));
    };
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string early; the "re" delimiter prevents that.
    const QString artUrl = R"re("mpris:artUrl"\s+variant\s+string "(file://[^"]+)")re";
    struct Shown {
        const char *title;
        std::vector<QString> present, absent; // patterns
    };
    // Track "3/12" is shown as 3, without the total, and genre "(17)" as "Rock", its name in the
    // ID3v1 genre list. The untagged tone falls back to its file name and carries none of the tag
    // keys.
    const Shown expected[] = {
        {"Canção do Mar",
         {list("xesam:artist", "Ana Lú"), R"("xesam:album"\s+variant\s+string "Ondas")", number(3),
          list("xesam:albumArtist", "Vários"), list("xesam:genre", "Bossa Nova"), artUrl},
         {}},
        {"Outra", {number(7), list("xesam:genre", "Rock"), artUrl}, {"xesam:albumArtist", "xesam:artist"}},
        {"Velho", {list("xesam:artist", "Bob"), number(5)}, {"xesam:albumArtist", "xesam:genre", "mpris:artUrl"}},
        {"tom.mp3",
         {},
         {"xesam:artist", "xesam:album", "xesam:trackNumber", "xesam:albumArtist", "xesam:genre", "mpris:artUrl"}},
    };
    QStringList artUrls;
    ASSERT_TRUE(callFromOutside("Play"));
    for (size_t i = 0; i < std::size(expected); ++i) {
        if (i > 0) {
            ASSERT_TRUE(callFromOutside("Next"));
        }
        QString metadata;
        const QString title = QString("\"%1\"").arg(QString::fromUtf8(expected[i].title));
        // The file name may be shown until the tags are read, so the wait is for the expected
        // title; the patterns are then checked against that same reply.
        EXPECT_TRUE(waitUntil(
            [&] {
                metadata = propertyFromOutside(PlayerInterface, "Metadata");
                return metadata.contains(title);
            },
            10000))
            << metadata.toStdString();
        for (const QString &pattern : expected[i].present)
            EXPECT_TRUE(metadata.contains(QRegularExpression(pattern)))
                << pattern.toStdString() << "\n" << metadata.toStdString();
        for (const QString &pattern : expected[i].absent)
            EXPECT_FALSE(metadata.contains(QRegularExpression(pattern)))
                << pattern.toStdString() << "\n" << metadata.toStdString();
        EXPECT_TRUE(metadata.contains(QString("/org/corvanta/track/%1").arg(i))) << metadata.toStdString();
        if (const QRegularExpressionMatch art = QRegularExpression(artUrl).match(metadata); art.hasMatch())
            artUrls << art.captured(1);
    }
    // Both tagged tracks show the one stored copy of their picture.
    ASSERT_EQ(artUrls.size(), 2);
    EXPECT_EQ(artUrls[0].toStdString(), artUrls[1].toStdString());
    // Turns the URL back into a path, so that the stored picture can be read and its place checked
    // against the scratch cache folder.
    const std::optional<std::string> art = Mpris::pathOfUri(artUrls[0]);
    ASSERT_TRUE(art.has_value()) << artUrls[0].toStdString();
    EXPECT_TRUE(art->starts_with(std::string(std::getenv("XDG_CACHE_HOME")) + "/corvanta/art/")) << *art;
    // Written as a plain truth test so that a failure does not print 50000 bytes of picture.
    EXPECT_TRUE(readBytes(*art) == cover);
}

namespace {

// The bus object alone, over a state the test gives it; it counts the
// snapshots taken of it.
class MprisAlone : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a session bus";
        // The callback hands out a copy of whatever state holds at that moment, so a test changes
        // the player by writing to state; the counter shows when the bus object asked.
        mpris.emplace([this] {
            ++snapshots;
            return state;
        });
        ASSERT_TRUE(mpris->registered());
        watch.emplace();
    }
    // A short tone whose tag names it `title`.
    std::string tagged(const std::string &name, const std::string &title)
    {
        const std::string path = dir.file(name);
        writeBytes(path, id3v2Tag(title, "", "") + readBytes(makeToneMp3(dir.path(), "tom.mp3", 440, 300)));
        return path;
    }

    ScratchDir dir;
    int snapshots = 0;
    Mpris::State state;
    // Declared after the state and the counter, which its callback uses, so it is destroyed before
    // them.
    std::optional<Mpris> mpris;
    std::optional<SignalWatch> watch;
};

} // namespace

TEST_F(MprisAlone, AnswersReadsFromItsLastRefreshAndAnnouncesTagsThatArriveLater)
{
    const std::string path = tagged("faixa.mp3", "Título");
    state.status = "Playing";
    state.track = 0;
    state.path = path;
    state.name = "faixa.mp3";
    state.positionUs = 1500000;
    // Setting the fields tells the bus object nothing; the change is taken and announced by this
    // call.
    mpris->refresh();

    // The file's name first; its tag's title once read, announced without being asked.
    ASSERT_TRUE(waitUntil([&] { return watch->titles.size() >= 2; }, 10000)) << watch->titles.join('|').toStdString();
    EXPECT_EQ(watch->titles, (QStringList{"faixa.mp3", "Título"}));

    // Reads answer from what the last refresh took, without a new snapshot;
    // but Position, which is the position heard when asked.
    const int taken = snapshots;
    state.positionUs = 9000000;
    state.status = "Paused";
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "PlaybackStatus").contains("\"Playing\""));
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "Metadata").contains("\"Título\""));
    // Checked before Position is read, because that read is the one that asks for a fresh value
    // and so need not leave the count alone.
    EXPECT_EQ(snapshots, taken);
    EXPECT_TRUE(propertyFromOutside(PlayerInterface, "Position").contains("int64 9000000"));
}

// The entry that follows has its tags read ahead: when it becomes the track,
// it is announced once, by its tag's title, not by its file name first.
TEST_F(MprisAlone, ReadsTheTagsOfTheNextEntryAhead)
{
    const std::string first = tagged("um.mp3", "Um"), second = tagged("dois.mp3", "Dois");
    state.status = "Playing";
    state.track = 0;
    state.path = first;
    // Names the file whose tags should be read before its turn comes; only the current track's
    // title is announced meanwhile.
    state.nextPath = second;
    state.name = "um.mp3";
    mpris->refresh();
    ASSERT_TRUE(waitUntil([&] { return watch->titles.size() >= 2; }, 10000)) << watch->titles.join('|').toStdString();
    // A snapshot when made, one at the refresh, and one as each file's tags
    // arrive: the second file's too.
    ASSERT_TRUE(waitUntil([&] { return snapshots >= 4; }, 10000)) << snapshots;

    state.track = 1;
    state.path = second;
    state.nextPath = first;
    state.name = "dois.mp3";
    mpris->refresh();
    ASSERT_TRUE(waitUntil([&] { return watch->titles.size() >= 3; }, 10000));
    // Were the second file's tags not already at hand, "dois.mp3" would come third in the list in
    // place of "Dois".
    EXPECT_EQ(watch->titles, (QStringList{"um.mp3", "Um", "Dois"}));
}

// Without a bus: how paths become URLs and back, and volumes become positions.

struct UrlCase {
    const char *name;
    std::string path;
    const char *url;
    friend void PrintTo(const UrlCase &c, std::ostream *os) { *os << c.name; }
};

class FileUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(FileUrl, EncodesThePathsBytesAndDecodesBackToThem)
{
    const UrlCase &c = GetParam();
    EXPECT_EQ(Mpris::fileUrl(c.path).toStdString(), c.url);
    // The result is an optional compared with a plain string: an empty one equals no path, so a
    // refusal fails here without a check of its own.
    EXPECT_EQ(Mpris::pathOfUri(QString::fromLatin1(c.url)), c.path);
}

// Letters, digits, the four marks - _ . ~ and the slash stay bare, and other bytes are escaped. A
// backslash is an ordinary byte of the name, not a separator, and so becomes %5C.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileUrl,
    ::testing::Values(UrlCase{"plain", "/a-b_c.d~e/F9.mp3", "file:///a-b_c.d~e/F9.mp3"},
                      UrlCase{"space_and_utf8", "/música/a b.mp3", "file:///m%C3%BAsica/a%20b.mp3"},
                      UrlCase{"latin1_bytes", "/x/Ol\xE1.mp3", "file:///x/Ol%E1.mp3"},
                      UrlCase{"reserved", "/a/100%#?&+;=:@[]'.mp3",
                              "file:///a/100%25%23%3F%26%2B%3B%3D%3A%40%5B%5D%27.mp3"},
                      UrlCase{"backslash", "/C:\\Musicas\\x.mp3", "file:///C%3A%5CMusicas%5Cx.mp3"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UriOfAFile, IsReadLikeAFileUriAnywhereElse)
{
    // "localhost" is taken as this machine. The lines after it show that the scheme may be in
    // capitals, that the hexadecimal digits may be small, and that a single slash will do.
    EXPECT_EQ(Mpris::pathOfUri("file://localhost/a%20b.mp3"), "/a b.mp3");
    EXPECT_EQ(Mpris::pathOfUri("FILE:///Caf%c3%a9.mp3"), "/Café.mp3");
    EXPECT_EQ(Mpris::pathOfUri("file:/só/x.mp3"), "/só/x.mp3"); // one slash, unescaped UTF-8
    QString name;
    for (const char *refused : {"file://host/a.mp3", "https:///a.mp3"}) {
        EXPECT_FALSE(Mpris::pathOfUri(refused, &name)) << refused;
        EXPECT_EQ(name, "org.freedesktop.DBus.Error.NotSupported") << refused;
    }
    // Each fails on its own point: no scheme or a wrong one, no absolute path, an escape cut short
    // or not hexadecimal, an escaped zero byte, which no path can hold, and a bare # or ?, which
    // would begin a fragment or a query.
    for (const char *malformed : {"", "a.mp3", ":/a.mp3", "1file:///a", "file:a.mp3", "file://", "file:///a%",
                                  "file:///a%4", "file:///a%G1", "file:///a%00b", "file:///a#b", "file:///a?b"}) {
        EXPECT_FALSE(Mpris::pathOfUri(malformed, &name)) << malformed;
        EXPECT_EQ(name, "org.freedesktop.DBus.Error.InvalidArgs") << malformed;
    }
}

TEST(DesktopTitle, ANameThatIsNotUtf8IsReadAsWindows1252)
{
    // Valid UTF-8 is taken as it is. Only when that fails are the bytes read as Windows-1252, so
    // E1 becomes "á", and 80, 93, 94 and 9F become printable signs where Latin-1 has control
    // codes.
    EXPECT_EQ(DesktopState::nameText("Canção.mp3"), "Canção.mp3");
    EXPECT_EQ(DesktopState::nameText("Ol\xE1.mp3"), "Olá.mp3");
    EXPECT_EQ(DesktopState::nameText("\x80 \x93x\x94 \x9F"), "€ “x” Ÿ");
    EXPECT_EQ(DesktopState::nameText("\x81\x8D"), QString(QChar(0x81)) + QChar(0x8D)); // undefined there: kept
}

TEST(DesktopVolume, MapsToTheNearestSliderPosition)
{
    struct Case {
        double volume;
        int position;
    };
    // 0.506 lies at 49.4 and goes to 49; 0.994 lies at 0.6 and goes to 1. 0.004 would round to 100
    // but is held at 99, the last position, as are zero and everything below it. Volumes above 1,
    // infinity included, end at 0.
    for (const Case c : {Case{1.0, 0}, Case{0.99, 1}, Case{0.5, 50}, Case{0.01, 99}, Case{0.0, 99}, Case{0.004, 99},
                         Case{0.506, 49}, Case{0.994, 1}, Case{1.5, 0}, Case{-0.5, 99}, Case{INFINITY, 0}, Case{-INFINITY, 99}})
        EXPECT_EQ(DesktopState::positionFor(c.volume), c.position) << c.volume;
    // A position turned into a volume and back must come out unchanged, or the slider would creep
    // when a client writes back the volume it has just read.
    for (int position : {0, 1, 50, 98, 99}) {
        EXPECT_DOUBLE_EQ(DesktopState::volumeAt(position), (100 - position) / 100.0);
        EXPECT_EQ(DesktopState::positionFor(DesktopState::volumeAt(position)), position);
    }
}

#include "mpris_test.moc"
