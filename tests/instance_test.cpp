// Files from outside the window: the command line, and a later start of the
// program handing its files to the player already running from the same folder
// (a real second process), held while a box is open.
#include "CommandLine.h"
#include "FileHelpers.h"
#include "ModalHold.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDialog>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Both the started programs and programFolder() derive from this path, so a SingleInstance made
// inside the test process stands for the same folder as a program started from the shell.
const std::string Executable = CORVANTA_EXECUTABLE;

// The folder a start of the built program stands for.
std::string programFolder() { return QFileInfo(QString::fromStdString(Executable)).canonicalPath().toStdString() + "/"; }

// Runs the built program with these arguments from a folder, through a shell so
// that arguments may be raw bytes. Returns the process, started.
std::unique_ptr<QProcess> startProgram(const std::string &folder, const std::string &shellArgs)
{
    auto process = std::make_unique<QProcess>();
    process->setWorkingDirectory(QString::fromStdString(folder));
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The program's path travels as $0, so the shell never parses it, while shellArgs is spliced
    // into the command text and is expanded, quotes and $(...) included. The exec replaces the
    // shell with the program: the process id, a kill and the exit status then belong to the
    // program itself and not to a shell around it.
    process->start("sh", {"-c", QString::fromStdString("exec \"$0\" " + shellArgs), QString::fromStdString(Executable)});
    return process;
}

// Waits for a started program to end on its own; kills it when it does not.
int exitStatus(QProcess &process)
{
    // QProcess notices the exit through the event loop, so the wait must keep events running.
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    // A crash gives -1 as well as a timeout, so a result of 0 proves a normal end with code 0.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

TEST(CommandLine, ReadsOptionsAndMakesFilesAbsolute)
{
    using Action = CommandLine::Request::Action;
    // One command line without the program name, and what parse must make of it for a start from
    // /home/u.
    struct Case {
        std::vector<const char *> args;
        Action action;
        std::vector<std::string> files;
    };
    // Relative names are joined to the folder, with "." parts and doubled slashes dropped. A ".."
    // is kept as written, because folding it as text could name another file when a folder is a
    // symbolic link. After "--" everything is a file, and a lone "-" is one too. The first option
    // met decides: "--version" wins over the "--bogus" after it, and "a.mp3 --help" yields Help
    // with no files.
    const Case cases[] = {
        {{}, Action::Run, {}},
        {{"a.mp3", "/m/b.mp3"}, Action::Run, {"/home/u/a.mp3", "/m/b.mp3"}},
        {{"./x/./a.mp3", "x//b.mp3", "../c.mp3"}, Action::Run, {"/home/u/x/a.mp3", "/home/u/x/b.mp3", "/home/u/../c.mp3"}},
        {{"Ol\xe9.mp3"}, Action::Run, {"/home/u/Ol\xe9.mp3"}},    // bytes kept, not UTF-8
        {{"--", "-a.mp3", "--help"}, Action::Run, {"/home/u/-a.mp3", "/home/u/--help"}},
        {{"-"}, Action::Run, {"/home/u/-"}},
        {{"a.mp3", "--help"}, Action::Help, {}},
        {{"--version", "--bogus"}, Action::Version, {}},
        {{"a.mp3", "-x"}, Action::Error, {}},
        {{"--helpme"}, Action::Error, {}},
    };
    for (const Case &c : cases) {
        // The program name fills slot 0, as in a real argv, so parse has to skip it.
        std::vector<const char *> argv{"Corvanta"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandLine::Request r = CommandLine::parse(static_cast<int>(argv.size()), argv.data(), "/home/u");
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r.action, c.action) << label;
        EXPECT_EQ(r.files, c.files) << label;
        // The error text is filled exactly when the action is Error.
        EXPECT_EQ(r.error.empty(), c.action != Action::Error) << label;
    }
    // The root folder already ends in a slash, so joining must not give "//a.mp3".
    const char *root[] = {"Corvanta", "a.mp3"};
    EXPECT_EQ(CommandLine::parse(2, root, "/").files, std::vector<std::string>{"/a.mp3"});
}

// These options must be dealt with before any window system is touched. Each child gets an
// environment with no display but with the xcb platform forced, so creating the GUI application
// first would end it with another status.
TEST(CommandLine, HelpVersionAndErrorsPrintAndExitWithoutADisplay)
{
    struct Case {
        const char *args;
        int status;
        const char *printed;
    };
    // An unknown option exits with 2 and is named in the message; the two known ones exit with 0.
    const Case cases[] = {
        {"--help", 0, "--version"},
        {"--version", 0, "Corvanta " CORVANTA_VERSION "\n"},
        {"--nope", 2, "--nope"},
    };
    for (const Case &c : cases) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "xcb"); // would fail, were a window made
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString(Executable), {c.args});
        // Fatal on a timeout, since the exit code and output read below mean nothing while the
        // program runs.
        ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000)) << c.args;
        EXPECT_EQ(process.exitCode(), c.status) << c.args;
        // Requested text belongs on standard output and complaints on standard error, so the
        // expected status picks the stream to read.
        const QByteArray printed = c.status == 0 ? process.readAllStandardOutput() : process.readAllStandardError();
        EXPECT_TRUE(printed.contains(c.printed)) << c.args << ": " << printed.toStdString();
    }
}

TEST(SingleInstance, MessagesCarryRawPathsAndAreReadWhenComplete)
{
    // A space and a byte that is not valid UTF-8 would show any splitting at blanks or any trip
    // through a text encoding.
    const std::vector<std::string> files{"/a b/Ol\xe9.mp3", "/c.mp3"};
    const QByteArray whole = SingleInstance::message(files);
    std::vector<std::string> read;
    // Every proper prefix, the empty one included, must read as Incomplete. A receiver can
    // therefore call parse on whatever has arrived so far and simply wait for more.
    for (qsizetype cut = 0; cut < whole.size(); ++cut)
        EXPECT_EQ(SingleInstance::parse(whole.left(cut), read), SingleInstance::Parse::Incomplete) << cut;
    ASSERT_EQ(SingleInstance::parse(whole, read), SingleInstance::Parse::Complete);
    EXPECT_EQ(read, files);

    // A message without files is still a whole message. The vector holds two paths from the parse
    // above, so this also shows that parse replaces old contents.
    ASSERT_EQ(SingleInstance::parse(SingleInstance::message({}), read), SingleInstance::Parse::Complete);
    EXPECT_TRUE(read.empty());
    // A wrong beginning is Invalid and not Incomplete, so a stranger's connection is not kept
    // waiting for a rest that never comes.
    EXPECT_EQ(SingleInstance::parse("GET / HTTP/1.0\r\n", read), SingleInstance::Parse::Invalid);
    // Bytes after the end spoil the message: one connection carries one message.
    EXPECT_EQ(SingleInstance::parse(whole + "x", read), SingleInstance::Parse::Invalid);
}

// Puts a SingleInstance in the test process and real started programs on the same runtime folder,
// so that they can find each other. Programs still running at the end of a test are killed in
// TearDown.
class HandOverTest : public ::testing::Test {
protected:
    // A runtime folder of the test's own, for it and the programs it starts:
    // tests running side by side do not meet each other's players.
    void SetUp() override
    {
        savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        // Children inherit the environment, so this must come before the first start().
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
    }
    void TearDown() override
    {
        for (auto &process : processes)
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    }
    // Starts the program in the scratch folder, so a relative name "a.mp3" must arrive as
    // scratch.file("a.mp3"). The fixture owns the process, and the reference stays valid when
    // later starts grow the vector, because the vector holds pointers.
    QProcess &start(const std::string &shellArgs)
    {
        processes.push_back(startProgram(scratch.path(), shellArgs));
        return *processes.back();
    }
    ScratchDir scratch;
    ScratchDir runtime;
    QByteArray savedRuntime;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(HandOverTest, ASecondStartHandsItsFilesToTheRunningPlayerAndEnds)
{
    SingleInstance running(programFolder());
    // NoneRunning from listen means that this instance has taken the place of the running player.
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    ASSERT_TRUE(running.listening());
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });

    // The shell's printf turns \351 into the single byte 0xE9. Written directly into the QString,
    // the character would reach the program as UTF-8.
    EXPECT_EQ(exitStatus(start("a.mp3 \"$(printf 'sub/Ol\\351.mp3')\" /abs/c.mp3")), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }, 30000));
    // Order is kept, and relative names are resolved against the folder of the second start, not
    // that of the receiver.
    EXPECT_EQ(received[0], (std::vector<std::string>{scratch.file("a.mp3"), scratch.file("sub/Ol\xe9.mp3"), "/abs/c.mp3"}));

    // Without files it only asks for the window.
    EXPECT_EQ(exitStatus(start("")), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, 30000));
    EXPECT_TRUE(received[1].empty());
}

TEST_F(HandOverTest, APlayerThatCrashedDoesNotStopTheNextStart)
{
    // A player killed outright leaves its socket and lock behind.
    QProcess &crashed = start("");
    // The probe never listens; it serves to learn the socket path that the started player will
    // use.
    SingleInstance probe(programFolder());
    const std::string socket = probe.socketPath().toStdString();
    // The socket file appearing shows that the player has got as far as claiming the folder;
    // killed earlier, it would leave nothing to test.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(probe.socketPath()); }, 30000));
    ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
    crashed.waitForFinished();
    // The premise of the test: the killed player really left its socket file.
    ASSERT_TRUE(QFileInfo::exists(probe.socketPath()));

    SingleInstance next(programFolder());
    // The leftover file must not pass for a live player: handing over finds nobody, and listen
    // then takes the folder.
    EXPECT_EQ(next.handOver({"/x.mp3"}), SingleInstance::Outcome::NoneRunning);
    EXPECT_EQ(next.listen({}), SingleInstance::Outcome::NoneRunning);
    EXPECT_TRUE(next.listening());
    QSignalSpy received(&next, &SingleInstance::filesReceived);
    // A real start reaching the new instance proves that it listens where later starts look.
    EXPECT_EQ(exitStatus(start("b.mp3")), 0);
    EXPECT_TRUE(waitUntil([&] { return received.count() == 1; }, 30000));
}

TEST_F(HandOverTest, ASocketFileNobodyListensOnIsTakenOver)
{
    SingleInstance instance(programFolder());
    const QByteArray path = instance.socketPath().toLocal8Bit();
    // bind fails when the path already exists, so a leftover file is removed first.
    QLocalServer::removeServer(instance.socketPath());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.constData());
    // bind creates the file. With no listen call after it, a connection to that path is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd); // bound, never listened on, closed: a dead socket file

    // The same pair of calls as after a crash, here with a socket file but no player that ever
    // ran.
    EXPECT_EQ(instance.handOver({}), SingleInstance::Outcome::NoneRunning);
    EXPECT_EQ(instance.listen({}), SingleInstance::Outcome::NoneRunning);
    EXPECT_TRUE(instance.listening());
}

TEST_F(HandOverTest, AMessageIsTakenWhenWholeAndOneCutShortIsDropped)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });
    const QByteArray path = running.socketPath().toLocal8Bit();
    // Plain sockets instead of handOver, so that the test decides how many bytes arrive and when.
    auto connectRaw = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.constData());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        return fd;
    };
    auto send = [](int fd, const QByteArray &bytes) {
        // MSG_NOSIGNAL turns a closed peer into a failed check instead of a SIGPIPE that would end
        // the whole test program.
        EXPECT_EQ(::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
    };
    // Reports whether the player has sent its 'k' for a message taken. It must not block: the
    // player lives in this same process, and a blocking recv would keep it from ever answering.
    auto answered = [](int fd) {
        char answer = 0;
        return ::recv(fd, &answer, 1, MSG_DONTWAIT) == 1 && answer == 'k';
    };

    const std::vector<std::string> slowFiles{"/m/slow.mp3"}, quickFiles{"/m/quick.mp3"}, cutFiles{"/m/cut.mp3"};
    const QByteArray slowMessage = SingleInstance::message(slowFiles);
    const int slow = connectRaw();
    const int cut = connectRaw();
    // The first 12 bytes now, the rest from byte 12 on further down, so this message spans two
    // arrivals.
    send(slow, slowMessage.left(12));
    send(cut, SingleInstance::message(cutFiles).chopped(1)); // all but the closing NUL
    // Two senders that stopped halfway hold up nobody else.
    const int quick = connectRaw();
    send(quick, SingleInstance::message(quickFiles));
    ASSERT_TRUE(waitUntil([&] { return answered(quick); }, 30000));
    // The cut one ends its side: the player closes the connection, taking nothing.
    ::shutdown(cut, SHUT_WR);
    // A recv of 0 means the other side has closed; with nothing to read yet it returns -1 and the
    // wait goes on.
    ASSERT_TRUE(waitUntil([&] { char c; return ::recv(cut, &c, 1, MSG_DONTWAIT) == 0; }, 30000));
    send(slow, slowMessage.mid(12));
    ASSERT_TRUE(waitUntil([&] { return answered(slow); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, 30000));
    // Messages are delivered in the order they become whole, not in the order of connecting: slow
    // connected first yet comes last, and the cut one is absent.
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{quickFiles, slowFiles}));
    ::close(slow);
    ::close(quick);
    ::close(cut);
}

// Adds the real main window and the FileHandOver that feeds it, both in the test process, so that
// the playlist and the window state can be inspected directly.
class WindowHandOverTest : public HandOverTest {
protected:
    void SetUp() override
    {
        HandOverTest::SetUp();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
        // These globals outlive a form, so they are put back before the next one is built.
        Tocando = false;
        FaixaAtual = 0;
        form = std::make_unique<TMainform>();
        handOver = std::make_unique<FileHandOver>(*form);
    }
    void TearDown() override
    {
        // Taken down in reverse order: handOver was built on the form and must not outlive it.
        handOver.reset();
        form.reset();
        HandOverTest::TearDown();
    }
    // The full paths in playlist order; the list box shows just the file names.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> all;
        for (int i = 0; i < ListaFaixas->count(); ++i)
            all.push_back(ListaFaixas->get(i));
        return all;
    }
    FakeDialogs dialogs;
    std::unique_ptr<TMainform> form;
    std::unique_ptr<FileHandOver> handOver;
};

TEST_F(WindowHandOverTest, HandedFilesAreAppendedTheFirstPlaysAndTheWindowComesBack)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    handOver->receiveFrom(running);
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get())); // the first activation maximises
    form->Panel1DblClick(form.get());                    // the banner's double-click minimises
    ASSERT_TRUE(form->windowState() & Qt::WindowMinimized);

    EXPECT_EQ(exitStatus(start("one.mp3 two.mp3")), 0);
    // The sender may end before the window has dealt with the files, so its exit is no proof and
    // the list is waited for.
    ASSERT_TRUE(waitUntil([&] { return ListaFaixas->count() == 2; }, 30000));
    EXPECT_EQ(paths(), (std::vector<std::string>{scratch.file("one.mp3"), scratch.file("two.mp3")}));
    EXPECT_EQ(form->ListBox1->row(1), "two.mp3");
    // The first was played as a double-click plays it: here it is missing.
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(form->ListBox1->itemIndex(), 0);
    // Neither file exists. One error and not two shows that just the first of the files was tried.
    ASSERT_EQ(dialogs.errors().size(), 1u);
    EXPECT_NE(dialogs.errors()[0].find("one.mp3"), std::string::npos) << dialogs.errors()[0];
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
}

TEST_F(WindowHandOverTest, FilesHandedWhileABoxIsOpenWaitUntilItCloses)
{
    QDialog box(form.get());
    box.setModal(true);
    box.show();
    // Opened with show(), the box leaves the test in control, yet it still counts as the active
    // modal widget, which is the condition for holding.
    ASSERT_EQ(QApplication::activeModalWidget(), &box);

    handOver->deliver({"/m/a.mp3"});
    handOver->deliver({"/m/b.mp3", "/m/c.mp3"});
    EXPECT_EQ(ListaFaixas->count(), 0);
    // Deliveries are held, not files: three files in two deliveries count as 2.
    EXPECT_EQ(handOver->held(), 2u);

    // A second box on top: still held when the first closes beneath it.
    QDialog top(&box);
    top.setModal(true);
    top.show();
    box.hide();
    // Gives a release that came too early the chance to run before the list is checked.
    QApplication::processEvents();
    EXPECT_EQ(ListaFaixas->count(), 0);

    top.hide();
    ASSERT_TRUE(waitUntil([&] { return handOver->held() == 0; }, 30000));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}));
    // Each delivery played its first file, in the order they came.
    EXPECT_EQ(FaixaAtual, 1);
}

TEST(ModalHold, AJobThatOpensABoxHoldsTheNextUntilItCloses)
{
    ModalHold hold;
    std::vector<std::string> ran;
    // With no box open the job runs at once, inside this call, and then opens a box itself.
    hold.run([&] {
        ran.push_back("first");
        QDialog box;
        box.setModal(true);
        // Fires inside the event loop of box.exec(), so the second job is handed in while the
        // first is still running.
        QTimer::singleShot(0, [&] { hold.run([&] { ran.push_back("second"); }); });
        // The nested timer puts the check and the accept at least one turn of the loop after the
        // second job was handed in; otherwise "held" would not have been put to the test.
        QTimer::singleShot(0, [&] { QTimer::singleShot(0, [&] {
            EXPECT_EQ(ran, std::vector<std::string>{"first"}); // held while the box is open
            box.accept();
        }); });
        box.exec();
    });
    // No events are processed between the return of run and this check, so the held job must
    // already have run by then.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(hold.held(), 0u);
}

TEST_F(HandOverTest, OfTwoStartsAtOnceOneRunsAndTheOtherHandsOver)
{
    QProcess &first = start("a.mp3");
    QProcess &second = start("b.mp3");
    // Which of the two wins is left open; the test waits for either to end. Two players running
    // side by side would time out here.
    ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning; },
                          30000))
        << "both run";
    QProcess &ended = first.state() == QProcess::NotRunning ? first : second;
    // Compares addresses, because ended is a reference to one of the two processes.
    QProcess &running = &ended == &first ? second : first;
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    EXPECT_EQ(running.state(), QProcess::Running);
    // The one running is the player of the folder: a third start reaches it.
    SingleInstance third(programFolder());
    EXPECT_EQ(third.handOver({}), SingleInstance::Outcome::HandedOver);
}
