// The built program in a real X server with a window manager, driven like a
// person would: it opens maximised and borderless, a double-click plays the
// first track and the second follows (heard on the sink's monitor), and the
// exit button, confirmed with Enter, writes the list.
#include "AudioFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QProcess>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

bool available(const char *program) { return runProgram({"sh", "-c", std::string("command -v ") + program}) == 0; }

// An X server with a window manager, for as long as the object lives.
class Desktop {
public:
    Desktop()
    {
        // The server picks a free display itself and names it once it takes
        // connections, so that no other server on the machine can be mistaken
        // for ours. It must not reset when its last client leaves: the window
        // manager could be connecting just as a probe below disconnects.
        server_.start("Xvfb", {"-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        ready_ = server_.waitForStarted() && waitUntil([&] { return server_.canReadLine(); }, 20000);
        if (!ready_)
            return;
        display_ = ":" + QString::fromLatin1(server_.readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        ready_ = waitUntil([&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}) == 0 &&
                                        output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"); },
                           20000);
        if (!ready_)
            std::fprintf(stderr, "window manager: %s, exit code %d, said: %s\n",
                         wm_.state() == QProcess::NotRunning ? "ended" : "running", wm_.exitCode(),
                         wm_.readAllStandardError().constData());
    }
    ~Desktop()
    {
        for (QProcess *p : {&wm_, &server_}) {
            p->terminate();
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(1000);
        }
    }
    bool ready() const { return ready_; }
    QString display() const { return display_; }

    int run(const QStringList &argv) const
    {
        QProcess p;
        prepare(p);
        p.start(argv.first(), argv.mid(1));
        if (!p.waitForFinished(10000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QString output(const QStringList &argv) const
    {
        QProcess p;
        prepare(p);
        p.start(argv.first(), argv.mid(1));
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    void prepare(QProcess &p) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        env.insert("QT_QPA_PLATFORM", "xcb");
        p.setProcessEnvironment(env);
    }

private:
    QString display_;
    QProcess server_, wm_;
    bool ready_ = false;
};

// The exit button when maximised on 1280 x 800: the control panel starts right
// of the picture area (441 + 3) and below the banner (113); the button is
// anchored to the bottom, 215 down at the panel's design height of 288.
const QString ExitX = "637";
const QString ExitY = QString::number(113 + 215 + ((800 - 113) - 288) + 10);

// The visible windows that bear the program's title: its main window and its boxes.
QStringList titledWindows(const Desktop &desktop)
{
    return desktop.output({"xdotool", "search", "--onlyvisible", "--name", "^Corvanta$"})
        .split('\n', Qt::SkipEmptyParts);
}

// Waits until a box of the program other than `except` (and the main window) is
// shown and has the keyboard; returns its id, empty when none came.
QString waitForBox(const Desktop &desktop, const QString &mainWindow, const QString &except = {})
{
    QString box;
    waitUntil([&] {
        box.clear();
        for (const QString &w : titledWindows(desktop))
            if (w != mainWindow && w != except)
                box = w;
        return !box.isEmpty() && desktop.output({"xdotool", "getactivewindow"}).trimmed() == box;
    }, 20000);
    return box;
}

// Starts the program and waits for its maximised main window; returns the
// window's id, empty when none came.
QString launch(const Desktop &desktop, QProcess &player, const std::string &exe)
{
    desktop.prepare(player);
    player.start(QString::fromStdString(exe), {});
    if (!player.waitForStarted(5000))
        return {};
    QString window;
    waitUntil([&] {
        window = desktop.output({"xdotool", "search", "--onlyvisible", "--name", "^Corvanta$"}).trimmed().section('\n', 0, 0);
        return !window.isEmpty() && desktop.output({"xdotool", "getwindowgeometry", window}).contains("Geometry: 1280x800");
    }, 10000);
    return window;
}

// What a test on the desktop lacks here, empty when nothing.
std::string missingForDesktop()
{
    if (!std::getenv("PULSE_SERVER"))
        return "needs the test sound server (PULSE_SERVER)";
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xprop", "xdpyinfo"})
        if (!available(tool))
            return std::string(tool) + " is not installed";
    return "";
}

} // namespace

TEST(EndToEnd, PlaysTheListInARealWindowAndSavesItOnExit)
{
    if (const std::string missing = missingForDesktop(); !missing.empty())
        GTEST_SKIP() << missing;

    // The program in a folder of its own, with its list beside it.
    ScratchDir dir;
    const std::string exe = dir.file("Corvanta");
    ASSERT_EQ(runProgram({"cp", CORVANTA_EXECUTABLE, exe}), 0);
    const std::string first = makeToneMp3(dir.path(), "primeira faixa.mp3", 440, 1500);
    const std::string second = makeToneMp3(dir.path(), "segunda.mp3", 880, 1500);
    const std::string list = first + "\r\n" + second + "\r\n";
    writeBytes(dir.file("Lista.txt"), list);

    Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << "no X server with a window manager";
    QProcess player;
    const QString window = launch(desktop, player, exe);

    // Maximised, borderless: the window covers the whole screen.
    ASSERT_FALSE(window.isEmpty()) << "the window did not open maximised";
    EXPECT_TRUE(desktop.output({"xdotool", "getwindowgeometry", window}).contains("Position: 0,0"));

    MonitorRecorder recorder;
    // The first row of the list, 16 pixels inside the control panel.
    ASSERT_EQ(desktop.run({"xdotool", "mousemove", "--sync", "470", "136", "click", "--repeat", "2", "--delay", "60", "1"}), 0);
    // Both tracks heard through, a tick's gap between them included.
    const size_t bothTracks = size_t(3 * MonitorRecorder::kRate * MonitorRecorder::kChannels);
    EXPECT_TRUE(waitUntil([&] {
        return recorder.sampleCount() >= bothTracks
            && soundPart(recorder.samples(), MonitorRecorder::kChannels).size() >= bothTracks;
    }, 60000)) << "the two tracks were not heard through";

    ASSERT_EQ(desktop.run({"xdotool", "mousemove", "--sync", ExitX, ExitY, "click", "1"}), 0);
    ASSERT_FALSE(waitForBox(desktop, window).isEmpty()) << "no question before leaving";
    ASSERT_EQ(desktop.run({"xdotool", "key", "Return"}), 0);
    EXPECT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 10000)) << "the program did not end";
    if (player.state() != QProcess::NotRunning) {
        player.kill();
        player.waitForFinished(2000);
    }
    EXPECT_EQ(readBytes(dir.file("Lista.txt")), list);

    // Heard: the first tone, then the second.
    const std::vector<int16_t> heard = soundPart(recorder.samples(), MonitorRecorder::kChannels);
    const size_t frames = heard.size() / 2;
    ASSERT_GT(frames, static_cast<size_t>(2 * MonitorRecorder::kRate)) << "too little was heard";
    auto toneAt = [&](size_t fromFrame) {
        const size_t count = static_cast<size_t>(0.2 * MonitorRecorder::kRate);
        std::vector<int16_t> part(heard.begin() + static_cast<long>(fromFrame * 2),
                                  heard.begin() + static_cast<long>((fromFrame + count) * 2));
        return dominantFrequency(part, 2, MonitorRecorder::kRate);
    };
    EXPECT_NEAR(toneAt(MonitorRecorder::kRate / 2), 440, 15);
    bool heardSecond = false;
    for (size_t at = MonitorRecorder::kRate; at + MonitorRecorder::kRate / 4 < frames; at += MonitorRecorder::kRate / 20)
        heardSecond = heardSecond || std::abs(toneAt(at) - 880) < 20;
    EXPECT_TRUE(heardSecond) << "the second track did not follow";
}

TEST(EndToEnd, ExitOnAReadOnlyOrFullFolderShowsTheErrorAndKeepsTheOldList)
{
    if (const std::string missing = missingForDesktop(); !missing.empty())
        GTEST_SKIP() << missing;
    // A small file system of the test's own, for the program's folder.
    ScratchDir dir;
    const std::string folder = dir.file("app");
    ASSERT_EQ(runProgram({"mkdir", folder}), 0);
    if (runProgram({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder}) != 0)
        GTEST_SKIP() << "cannot mount a file system here (needs root and mount rights); as root a read-only folder "
                        "cannot be made otherwise";
    struct Unmount {
        std::string path;
        ~Unmount() { runProgram({"umount", "-l", path}); }
    } unmount{folder};

    const std::string exe = folder + "/Corvanta";
    ASSERT_EQ(runProgram({"cp", CORVANTA_EXECUTABLE, exe}), 0);
    const std::string list = folder + "/Lista.txt";
    const std::string old = "/musica/antiga.mp3\r\n";
    writeBytes(list, old);

    Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << "no X server with a window manager";

    // Starts the program, breaks its folder, presses the exit button and
    // confirms: the list cannot be written, so an error box must show and the
    // window must stay open.
    auto exitFails = [&](const std::function<void()> &breakFolder) {
        QProcess player;
        const QString window = launch(desktop, player, exe);
        ASSERT_FALSE(window.isEmpty());
        breakFolder();
        // (--sync waits for the pointer to move: it must not be there already.)
        desktop.run({"xdotool", "mousemove", "--sync", "5", "5"});
        desktop.run({"xdotool", "mousemove", "--sync", ExitX, ExitY, "click", "1"});
        const QString question = waitForBox(desktop, window);
        ASSERT_FALSE(question.isEmpty()) << "no question before leaving";
        desktop.run({"xdotool", "key", "Return"});
        // The main window and the error box both bear the title.
        EXPECT_FALSE(waitForBox(desktop, window, question).isEmpty()) << "no error box";
        EXPECT_EQ(titledWindows(desktop).size(), 2) << "the question is gone, the error box is shown";
        EXPECT_EQ(player.state(), QProcess::Running) << "the window closed although the list was not written";
        player.kill();
        player.waitForFinished(3000);
    };

    // Read-only ("Cannot create file ..."): the old list is intact.
    {
        SCOPED_TRACE("read-only");
        exitFails([&] { ASSERT_EQ(runProgram({"mount", "-o", "remount,ro", folder}), 0); });
    }
    EXPECT_EQ(readBytes(list), old);
    ASSERT_EQ(runProgram({"mount", "-o", "remount,rw", folder}), 0);

    // Full ("Stream write error"): the old list is intact, no half-written file is left.
    {
        SCOPED_TRACE("full");
        exitFails([&] { runProgram({"dd", "if=/dev/zero", "of=" + folder + "/filler", "bs=64k"}); });
    }
    EXPECT_EQ(readBytes(list), old);
    EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files).size(), 3) << "a stray file was left";
}
