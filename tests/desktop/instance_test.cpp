// Files from outside the window: the command line, and a later start of the
// program handing its files to the player already running from the same folder
// (a real second process), held while a box is open.
#include "CommandLine.h"
#include "FileHelpers.h"
#include "ModalHold.h"
#include "PathList.h"
#include "PlatformError.h"
#include "SingleInstance.h"
#include "Startup.h"
#include "FakeDialogs.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const std::string Executable = CORVANTA_EXECUTABLE;

// The folder a start of the built program stands for.
std::string programFolder() { return QFileInfo(QString::fromStdString(Executable)).canonicalPath().toStdString() + "/"; }

// Runs the built program with these arguments from a folder, through a shell so
// that arguments may be raw bytes. Returns the process, started.
std::unique_ptr<QProcess> startProgram(const std::string &folder, const std::string &shellArgs,
                                       QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
{
    auto process = std::make_unique<QProcess>();
    process->setWorkingDirectory(QString::fromStdString(folder));
    process->setProcessChannelMode(channels);
    process->start("sh", {"-c", QString::fromStdString("exec \"$0\" " + shellArgs), QString::fromStdString(Executable)});
    return process;
}

// Waits for a started program to end on its own; kills it when it does not.
int exitStatus(QProcess &process)
{
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A client of the player's socket that speaks the exchange by hand, one step
// at a time. Non-blocking: the player it talks to may run in this very process.
class RawClient {
public:
    explicit RawClient(const QString &socketPath)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", QFile::encodeName(socketPath).constData());
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // Sends all of it, running the event loop while the socket is full.
    bool send(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        return waitUntil([&] {
            for (;;) {
                const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0)
                    return errno != EAGAIN;
                if ((sent += n) == bytes.size())
                    return true;
            }
        }, 30000) && sent == bytes.size();
    }
    // The player's answer: its byte, 0 while none came, -1 once the connection ended.
    int answer()
    {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 1 ? c : n < 0 && errno == EAGAIN ? 0 : -1;
    }
    bool waitForAnswer(char expected)
    {
        int got = 0;
        return waitUntil([&] { return (got = answer()) != 0; }, 30000) && got == expected;
    }
    // The whole exchange of a start: message, answer, confirmation.
    bool handOver(const std::vector<std::string> &files)
    {
        return send(SingleInstance::message(files)) && waitForAnswer('k') && send("c");
    }

    int fd = -1;
    bool connected = false;
};

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the event loop for a number of 10 ms ticks (a loop of its own: no
// sleeping between rounds, so a busy socket would keep it busy).
void runTicks(int ticks)
{
    QEventLoop loop;
    QTimer tick;
    int seen = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++seen == ticks)
            loop.quit();
    });
    tick.start(10);
    loop.exec();
}

int openDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0)
            ++count;
    return count;
}

long statusKb(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The text the list gives for a name it cannot hold.
std::string refusal(const std::string &path)
{
    try {
        PathList::requireHoldable(path);
    } catch (const PlatformError &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(CommandLine, ReadsOptionsAndMakesFilesAbsolute)
{
    using Action = CommandLine::Request::Action;
    struct Case {
        std::vector<const char *> args;
        Action action;
        std::vector<std::string> files;
    };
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
        {{"a.mp3", "b\nc.mp3"}, Action::Refused, {}}, // the list would read it back as two entries
        {{"x\r.mp3"}, Action::Refused, {}},
        {{"b\nc.mp3", "--help"}, Action::Help, {}},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"Corvanta"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandLine::Request r = CommandLine::parse(static_cast<int>(argv.size()), argv.data(), "/home/u");
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r.action, c.action) << label;
        EXPECT_EQ(r.files, c.files) << label;
        EXPECT_EQ(r.error.empty(), c.action != Action::Error && c.action != Action::Refused) << label;
        if (c.action == Action::Refused) {
            EXPECT_EQ(r.error, refusal("/home/u/" + std::string(c.args.back()))) << label;
        }
    }
    const char *root[] = {"Corvanta", "a.mp3"};
    EXPECT_EQ(CommandLine::parse(2, root, "/").files, std::vector<std::string>{"/a.mp3"});
}

TEST(CommandLine, HelpVersionAndErrorsPrintAndExitWithoutADisplay)
{
    struct Case {
        const char *args;
        int status;
        const char *printed;
    };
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
        ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000)) << c.args;
        EXPECT_EQ(process.exitCode(), c.status) << c.args;
        const QByteArray printed = c.status == 0 ? process.readAllStandardOutput() : process.readAllStandardError();
        EXPECT_TRUE(printed.contains(c.printed)) << c.args << ": " << printed.toStdString();
    }
}

TEST(SingleInstance, MessagesCarryRawPathsAndAreReadAsTheirBytesArrive)
{
    using Parse = SingleInstance::Parse;
    const std::vector<std::string> files{"/a b/Ol\xe9.mp3", "/c.mp3"};
    const QByteArray whole = SingleInstance::message(files);
    // However it is cut, it is whole only with its last byte.
    for (qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), whole.size()}) {
        SingleInstance::Reader reader;
        for (qsizetype at = 0; at < whole.size(); at += piece) {
            const qsizetype size = std::min(piece, whole.size() - at);
            EXPECT_EQ(reader.add(whole.constData() + at, size), at + size == whole.size() ? Parse::Complete : Parse::Incomplete)
                << piece << " " << at;
        }
        EXPECT_EQ(reader.files(), files) << piece;
    }
    SingleInstance::Reader none;
    const QByteArray empty = SingleInstance::message({});
    ASSERT_EQ(none.add(empty.constData(), empty.size()), Parse::Complete);
    EXPECT_TRUE(none.files().empty());
    EXPECT_TRUE(none.token().isEmpty());

    // The launcher's token travels ahead of the files; what is no token is not sent.
    const struct { QByteArray given, sent; } tokens[] = {
        {"7a1c-e2_TIME42", "7a1c-e2_TIME42"},
        {"two words", ""},
        {"line\nbreak", ""},
        {QByteArray(SingleInstance::MaxToken + 1, 't'), ""},
    };
    for (const auto &t : tokens) {
        const QByteArray bytes = SingleInstance::message(files, t.given);
        SingleInstance::Reader reader;
        ASSERT_EQ(reader.add(bytes.constData(), bytes.size()), Parse::Complete) << t.given.left(20).toStdString();
        EXPECT_EQ(reader.token(), t.sent);
        EXPECT_EQ(reader.files(), files);
    }

    // What is not a message, in one piece or two.
    QByteArray full = empty.chopped(1);
    full.append(QByteArray(SingleInstance::MaxMessage - full.size() - 1, 'x')).append('\0');
    const QByteArray invalid[] = {
        "GET / HTTP/1.0\r\n",
        whole + "x",                                      // bytes after the end
        QByteArray("CORVANTA1\0/a.mp3\0\0", 19),          // the exchange without confirmation
        QByteArray("CORVANTA2\0/a.mp3\0\0", 19),          // the exchange without a token
        full + "x",                                       // over MaxMessage, never ended
    };
    for (const QByteArray &bytes : invalid)
        for (qsizetype cut : {bytes.size(), bytes.size() - 1}) {
            SingleInstance::Reader reader;
            reader.add(bytes.constData(), cut);
            EXPECT_EQ(reader.add(bytes.constData() + cut, bytes.size() - cut), Parse::Invalid) << bytes.left(20).toStdString();
            EXPECT_EQ(reader.state(), Parse::Invalid);
        }
    // The largest message that may be is taken.
    SingleInstance::Reader largest;
    QByteArray ended = full.chopped(1);
    ended.append('\0');
    ended.append('\0');
    ended.remove(ended.size() - 3, 1);
    ASSERT_EQ(ended.size(), SingleInstance::MaxMessage);
    EXPECT_EQ(largest.add(ended.constData(), ended.size()), Parse::Complete);
}

class HandOverTest : public ::testing::Test {
protected:
    // A runtime folder of the test's own, for it and the programs it starts:
    // tests running side by side do not meet each other's players.
    void SetUp() override
    {
        savedRuntime = qgetenv("XDG_RUNTIME_DIR");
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
    QProcess &start(const std::string &shellArgs, QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
    {
        processes.push_back(startProgram(scratch.path(), shellArgs, channels));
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
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    ASSERT_TRUE(running.listening());
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });

    EXPECT_EQ(exitStatus(start("a.mp3 \"$(printf 'sub/Ol\\351.mp3')\" /abs/c.mp3")), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }, 30000));
    EXPECT_EQ(received[0], (std::vector<std::string>{scratch.file("a.mp3"), scratch.file("sub/Ol\xe9.mp3"), "/abs/c.mp3"}));

    // Without files it only asks for the window.
    EXPECT_EQ(exitStatus(start("")), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }, 30000));
    EXPECT_TRUE(received[1].empty());
}

// The token a launcher gave the second start reaches the player, which raises
// its window with it (on Wayland only a launcher's token lets it take the focus).
TEST_F(HandOverTest, TheTokenTheLauncherGaveASecondStartReachesThePlayer)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    std::vector<QByteArray> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &, const QByteArray &token) { received.push_back(token); });
    const struct { const char *wayland, *x11, *received; } cases[] = {
        {"wl-7a1c_TIME42", "", "wl-7a1c_TIME42"},
        {"", "x11-launcher_TIME7", "x11-launcher_TIME7"},
        {"wl-7a1c_TIME42", "x11-launcher_TIME7", "wl-7a1c_TIME42"}, // Wayland's first
        {"", "", ""},
    };
    for (const auto &c : cases) {
        for (const auto &[name, value] : {std::pair{"XDG_ACTIVATION_TOKEN", c.wayland}, {"DESKTOP_STARTUP_ID", c.x11}})
            *value ? qputenv(name, value) : qunsetenv(name);
        const size_t before = received.size();
        EXPECT_EQ(exitStatus(start("a.mp3")), 0) << c.wayland << " " << c.x11;
        ASSERT_TRUE(waitUntil([&] { return received.size() == before + 1; }, 30000));
        EXPECT_EQ(received.back(), QByteArray(c.received));
    }
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
}

TEST_F(HandOverTest, APlayerThatCrashedDoesNotStopTheNextStart)
{
    // A player killed outright leaves its socket and lock behind.
    QProcess &crashed = start("");
    SingleInstance probe(programFolder());
    const std::string socket = probe.socketPath().toStdString();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(probe.socketPath()); }, 30000));
    ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
    crashed.waitForFinished();
    ASSERT_TRUE(QFileInfo::exists(probe.socketPath()));

    SingleInstance next(programFolder());
    EXPECT_EQ(next.handOver({"/x.mp3"}), SingleInstance::Outcome::NoneRunning);
    EXPECT_EQ(next.listen({}), SingleInstance::Outcome::NoneRunning);
    EXPECT_TRUE(next.listening());
    QSignalSpy received(&next, &SingleInstance::filesReceived);
    EXPECT_EQ(exitStatus(start("b.mp3")), 0);
    EXPECT_TRUE(waitUntil([&] { return received.count() == 1; }, 30000));
}

TEST_F(HandOverTest, ASocketFileNobodyListensOnIsTakenOver)
{
    SingleInstance instance(programFolder());
    const QByteArray path = instance.socketPath().toLocal8Bit();
    QLocalServer::removeServer(instance.socketPath());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.constData());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(fd); // bound, never listened on, closed: a dead socket file

    EXPECT_EQ(instance.handOver({}), SingleInstance::Outcome::NoneRunning);
    EXPECT_EQ(instance.listen({}), SingleInstance::Outcome::NoneRunning);
    EXPECT_TRUE(instance.listening());
}

TEST_F(HandOverTest, AMessageIsTakenOnlyWhenWholeAndConfirmed)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });

    const std::vector<std::string> slowFiles{"/m/slow.mp3"}, quickFiles{"/m/quick.mp3"}, cutFiles{"/m/cut.mp3"},
        unconfirmedFiles{"/m/unconfirmed.mp3"};
    const QByteArray slowMessage = SingleInstance::message(slowFiles);
    RawClient slow(running.socketPath()), cut(running.socketPath()), unconfirmed(running.socketPath());
    ASSERT_TRUE(slow.send(slowMessage.left(12)));
    ASSERT_TRUE(cut.send(SingleInstance::message(cutFiles).chopped(1))); // all but the closing NUL
    // Two senders that stopped halfway hold up nobody else.
    RawClient quick(running.socketPath());
    ASSERT_TRUE(quick.handOver(quickFiles));
    // The cut one ends its side: the player closes the connection, taking nothing.
    ::shutdown(cut.fd, SHUT_WR);
    ASSERT_TRUE(waitUntil([&] { return cut.answer() == -1; }, 30000));
    // One that has its answer and goes without confirming: nothing is taken.
    ASSERT_TRUE(unconfirmed.send(SingleInstance::message(unconfirmedFiles)));
    ASSERT_TRUE(unconfirmed.waitForAnswer('k'));
    ::shutdown(unconfirmed.fd, SHUT_WR);
    ASSERT_TRUE(slow.send(slowMessage.mid(12)));
    ASSERT_TRUE(slow.waitForAnswer('k'));
    ASSERT_TRUE(slow.send("c"));
    ASSERT_TRUE(waitUntil([&] { return running.pending() == 0; }, 30000));
    QCoreApplication::processEvents(); // what was taken is handed on from the event loop
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{quickFiles, slowFiles}));
}

TEST_F(HandOverTest, AStartThatGaveUpOnAStoppedPlayerHandsNothingOverAndItsRetryAddsTheFilesOnce)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });

    // The player's event loop does not run while the start waits, as when the
    // player is stopped (SIGSTOP): the start gives up and says so.
    QProcess &gaveUp = start("a.mp3", QProcess::SeparateChannels);
    ASSERT_TRUE(gaveUp.waitForFinished(-1)); // runs nothing of this process's event loop
    EXPECT_EQ(gaveUp.exitCode(), 1);
    EXPECT_TRUE(gaveUp.readAllStandardError().contains("não respondeu"));

    // The player goes on: what the start left is dropped, and the retry counts once.
    EXPECT_EQ(exitStatus(start("a.mp3")), 0);
    ASSERT_TRUE(waitUntil([&] { return running.pending() == 0 && !received.empty(); }, 30000));
    QCoreApplication::processEvents();
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{scratch.file("a.mp3")}}));
}

TEST_F(HandOverTest, SixteenConnectionsAreReadAtOnceTheRestClosedAndIdleOnesEndInTime)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    QSignalSpy received(&running, &SingleInstance::filesReceived);

    const int extra = 4;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < SingleInstance::MaxConnections + extra; ++i) {
        clients.push_back(std::make_unique<RawClient>(running.socketPath()));
        ASSERT_TRUE(clients.back()->connected) << i;
    }
    auto ended = [&](int from, int to) {
        return std::all_of(clients.begin() + from, clients.begin() + to, [](auto &c) { return c->answer() == -1; });
    };
    // Taken in the order they came: those over the cap are closed at once.
    ASSERT_TRUE(waitUntil([&] { return ended(SingleInstance::MaxConnections, SingleInstance::MaxConnections + extra); },
                          30000));
    EXPECT_EQ(running.pending(), size_t(SingleInstance::MaxConnections));
    for (int i = 0; i < SingleInstance::MaxConnections; ++i)
        EXPECT_EQ(clients[i]->answer(), 0) << i;

    // Saying nothing, the others are closed once their time is up; the next start gets through.
    ASSERT_TRUE(waitUntil([&] { return ended(0, SingleInstance::MaxConnections); }, 30000));
    EXPECT_EQ(running.pending(), 0u);
    RawClient next(running.socketPath());
    ASSERT_TRUE(next.handOver({"/m/next.mp3"}));
    EXPECT_TRUE(waitUntil([&] { return received.count() == 1; }, 30000));
}

TEST_F(HandOverTest, AFloodOfConnectionsWithDescriptorsShortNeitherSpinsNorStopsTheNextHandOver)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });

    // This process (the player) gets only a few descriptors more than it has.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int command[2], report[2];
    ASSERT_EQ(::pipe2(command, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    rlimit few = saved;
    few.rlim_cur = static_cast<rlim_t>(openDescriptors() + 6);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", QFile::encodeName(running.socketPath()).constData());
    // The flood comes from a child with descriptors enough: 1,100 connections,
    // kept open until told. Only system calls in it.
    const pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        ::close(command[1]);
        ::close(report[0]);
        rlimit plenty = saved;
        plenty.rlim_cur = std::min<rlim_t>(saved.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &plenty);
        for (int i = 0; i < 1100; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
                ::close(fd); // the player's queue is full
        }
        char done = 1;
        [[maybe_unused]] ssize_t n = ::write(report[1], &done, 1);
        n = ::read(command[0], &done, 1); // until the test closes its end
        ::_exit(0);
    }
    ::close(command[0]);
    ::close(report[1]);
    ASSERT_TRUE(waitUntil([&] { pollfd p{report[0], POLLIN, 0}; return ::poll(&p, 1, 0) == 1; }, 60000));

    // Descriptors are short and starts wait: the player does not keep coming back to them.
    const double before = cpuSeconds();
    runTicks(50);
    const double spent = cpuSeconds() - before;
    EXPECT_LT(spent, 0.25) << "CPU seconds over 50 ticks of 10 ms";

    // The flood ends; with as few descriptors, a start gets through.
    ::close(command[1]);
    ::close(report[0]);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(flooder, &status, WNOHANG) == flooder; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return running.pending() == 0; }, 30000));
    RawClient next(running.socketPath());
    ASSERT_TRUE(next.connected);
    ASSERT_TRUE(next.handOver({"/m/after.mp3"}));
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }, 30000));
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"/m/after.mp3"}}));
}

TEST_F(HandOverTest, AMessageThatNeverEndsIsCutOffAtItsCapAndMemoryStaysBounded)
{
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    RawClient client(running.socketPath());
    ASSERT_TRUE(client.send(SingleInstance::message({}).chopped(1))); // the header

    std::string entry = "/m/" + std::string(92, 'x') + ".mp3";
    entry.push_back('\0');
    std::string block;
    while (block.size() + entry.size() <= 65536)
        block += entry;
    // Peak memory from here on (the kernel's high-water mark, reset).
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long before = statusKb("VmRSS:");
    ASSERT_LT(statusKb("VmHWM:") - before, 1024) << "the peak could not be reset";

    // 64 MB of entries, never ended, as fast as the player takes them.
    const qsizetype total = 64 * 1024 * 1024;
    qsizetype sent = 0;
    bool closed = false;
    ASSERT_TRUE(waitUntil([&] {
        for (;;) {
            const ssize_t n = ::send(client.fd, block.data() + sent % qsizetype(block.size()),
                                     block.size() - size_t(sent % qsizetype(block.size())), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                closed = errno != EAGAIN;
                return closed;
            }
            if ((sent += n) >= total)
                return true;
        }
    }, 60000));
    EXPECT_TRUE(closed) << sent << " bytes taken";
    EXPECT_LE(sent, SingleInstance::MaxMessage + 1024 * 1024); // what the sockets hold besides
    const long grownKb = statusKb("VmHWM:") - before;
    EXPECT_LT(grownKb, 2 * SingleInstance::MaxMessage / 1024);
    EXPECT_EQ(running.pending(), 0u);
}

TEST_F(HandOverTest, ANameWithALineBreakIsRefusedByTheStartAndDroppedByThePlayer)
{
    SingleInstance probe(programFolder());
    struct Case {
        bool playerRunning;
        const char *args;
        const char *refused; // relative to the folder the start runs in
    };
    const Case cases[] = {
        {true, "ok.mp3 \"$(printf 'a\\nb.mp3')\"", "a\nb.mp3"},
        {true, "\"$(printf 'c\\rd.mp3')\" ok.mp3", "c\rd.mp3"},
        {false, "\"$(printf 'a\\nb.mp3')\"", "a\nb.mp3"},
    };
    for (const Case &c : cases) {
        SingleInstance running(programFolder());
        std::vector<std::vector<std::string>> received;
        if (c.playerRunning) {
            ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
            QObject::connect(&running, &SingleInstance::filesReceived,
                             [&](const std::vector<std::string> &files) { received.push_back(files); });
        }
        QProcess &refused = start(c.args, QProcess::SeparateChannels);
        EXPECT_EQ(exitStatus(refused), 2) << c.args;
        EXPECT_TRUE(refused.readAllStandardError().contains(QByteArray::fromStdString(refusal(scratch.file(c.refused)))))
            << c.args;
        // Nothing handed over, no player made.
        QCoreApplication::processEvents();
        EXPECT_TRUE(received.empty()) << c.args;
        EXPECT_EQ(running.pending(), 0u) << c.args;
        EXPECT_EQ(QFileInfo::exists(probe.socketPath()), c.playerRunning) << c.args;
    }

    // Sent all the same, such names are dropped by the player, as are names that are not full paths.
    SingleInstance running(programFolder());
    ASSERT_EQ(running.listen({}), SingleInstance::Outcome::NoneRunning);
    std::vector<std::vector<std::string>> received;
    QObject::connect(&running, &SingleInstance::filesReceived,
                     [&](const std::vector<std::string> &files) { received.push_back(files); });
    RawClient client(running.socketPath());
    ASSERT_TRUE(client.handOver({"/m/a\nb.mp3", "/m/ok.mp3", "/m/c\rd.mp3", "relative.mp3"}));
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }, 30000));
    EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"/m/ok.mp3"}}));
}

TEST_F(HandOverTest, ASignalEndsThePlayerItsSocketAndLockGoAndTheListIsNotSaved)
{
    // The program in a folder of its own, with no list beside it.
    const std::string exe = scratch.file("Corvanta");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(Executable), QString::fromStdString(exe)));
    SingleInstance probe(QFileInfo(QString::fromStdString(exe)).canonicalPath().toStdString() + "/");
    const std::string song = scratch.file("song.mp3"); // added to the list, then missing: a box opens

    struct Case {
        int ignored; // by whoever starts the program (nohup), or 0
        int sent;
    };
    const Case cases[] = {{0, SIGTERM}, {0, SIGINT}, {0, SIGHUP}, {SIGHUP, SIGTERM}};
    for (const Case &c : cases) {
        // What this test was started with does not matter: the signals' defaults, or one ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            if (sig != c.ignored)
                sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = SIG_IGN;
        if (c.ignored)
            ::sigaction(c.ignored, &ignore, &saved);
        char *argv[] = {const_cast<char *>(exe.c_str()), const_cast<char *>(song.c_str()), nullptr};
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, &attributes, argv, environ);
        if (c.ignored)
            ::sigaction(c.ignored, &saved, nullptr);
        posix_spawnattr_destroy(&attributes);
        ASSERT_EQ(spawned, 0);
        struct Reap {
            pid_t pid;
            ~Reap()
            {
                if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) { // still there: the test failed
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        } reap{pid};
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(probe.socketPath()) && QFileInfo::exists(probe.lockPath()); },
                              30000))
            << c.sent;
        if (c.ignored) { // and stays so: the kernel's own record of what the process does with it
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            unsigned long long ignoredMask = 0, caughtMask = 0;
            while (std::getline(status, line)) {
                if (line.rfind("SigIgn:", 0) == 0)
                    ignoredMask = std::stoull(line.substr(7), nullptr, 16);
                if (line.rfind("SigCgt:", 0) == 0)
                    caughtMask = std::stoull(line.substr(7), nullptr, 16);
            }
            const unsigned long long bit = 1ull << (c.ignored - 1), sentBit = 1ull << (c.sent - 1);
            EXPECT_TRUE((ignoredMask & bit) && !(caughtMask & bit)) << std::hex << ignoredMask << " " << caughtMask;
            EXPECT_TRUE(caughtMask & sentBit) << std::hex << caughtMask;
        }
        ASSERT_EQ(::kill(pid, c.sent), 0);
        int status = 0;
        ASSERT_TRUE(waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000)) << c.sent;
        reap.pid = -1;
        // It ends as the signal asks, having cleaned up.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sent) << c.sent << " " << status;
        EXPECT_FALSE(QFileInfo::exists(probe.socketPath())) << c.sent;
        EXPECT_FALSE(QFileInfo::exists(probe.lockPath())) << c.sent;
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch.file("Lista.txt")))) << c.sent;
    }
}

class WindowHandOverTest : public HandOverTest {
protected:
    void SetUp() override
    {
        HandOverTest::SetUp();
        ::unlink((FileHelpers::executableDirectory() + "Lista.txt").c_str());
        Tocando = false;
        FaixaAtual = 0;
        form = std::make_unique<TMainform>();
        handOver = std::make_unique<FileHandOver>(*form);
    }
    void TearDown() override
    {
        handOver.reset();
        form.reset();
        HandOverTest::TearDown();
    }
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
    ASSERT_TRUE(waitUntil([&] { return ListaFaixas->count() == 2; }, 30000));
    EXPECT_EQ(paths(), (std::vector<std::string>{scratch.file("one.mp3"), scratch.file("two.mp3")}));
    EXPECT_EQ(form->ListBox1->row(1), "two.mp3");
    // The first was played as a double-click plays it: here it is missing,
    // which the player finds on its own thread and the window then says.
    ASSERT_TRUE(waitUntil([&] { return !dialogs.errors().empty(); }, 30000));
    EXPECT_EQ(FaixaAtual, 0);
    EXPECT_EQ(form->ListBox1->itemIndex(), 0);
    ASSERT_EQ(dialogs.errors().size(), 1u);
    EXPECT_NE(dialogs.errors()[0].find("one.mp3"), std::string::npos) << dialogs.errors()[0];
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
}

TEST_F(WindowHandOverTest, FilesHandedWhileABoxIsOpenWaitUntilItCloses)
{
    QDialog box(form.get());
    box.setModal(true);
    box.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &box);

    handOver->deliver({"/m/a.mp3"});
    handOver->deliver({"/m/b.mp3", "/m/c.mp3"});
    EXPECT_EQ(ListaFaixas->count(), 0);
    EXPECT_EQ(handOver->held(), 2u);

    // A second box on top: still held when the first closes beneath it.
    QDialog top(&box);
    top.setModal(true);
    top.show();
    box.hide();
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
    hold.run([&] {
        ran.push_back("first");
        QDialog box;
        box.setModal(true);
        QTimer::singleShot(0, [&] { hold.run([&] { ran.push_back("second"); }); });
        QTimer::singleShot(0, [&] { QTimer::singleShot(0, [&] {
            EXPECT_EQ(ran, std::vector<std::string>{"first"}); // held while the box is open
            box.accept();
        }); });
        box.exec();
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(hold.held(), 0u);
}

TEST_F(HandOverTest, OfTwoStartsAtOnceOneRunsAndTheOtherHandsOver)
{
    QProcess &first = start("a.mp3");
    QProcess &second = start("b.mp3");
    ASSERT_TRUE(waitUntil([&] { return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning; },
                          30000))
        << "both run";
    QProcess &ended = first.state() == QProcess::NotRunning ? first : second;
    QProcess &running = &ended == &first ? second : first;
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    EXPECT_EQ(running.state(), QProcess::Running);
    // The one running is the player of the folder: a third start reaches it.
    SingleInstance third(programFolder());
    EXPECT_EQ(third.handOver({}), SingleInstance::Outcome::HandedOver);
}
