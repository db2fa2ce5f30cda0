// Bench helper: how long the one-instance socket holds up the UI thread.
//
//   hand_over_stall_driver idle
//       Only the ticks, for two seconds: what the machine itself adds.
//   hand_over_stall_driver unfinished
//       A client sends a valid header, then 16 MB of short entries (16 bytes)
//       in writes of 4 KB as fast as the player takes them, and never ends the
//       message.
//   hand_over_stall_driver whole
//       A second start hands over 10,000 paths of 100 bytes (SingleInstance::handOver
//       on another thread, as a second process would).
//
// The main thread stands in for the UI thread: it listens as the running player
// does and runs a 10 ms tick. Prints the longest gap between two ticks beyond
// their 10 ms, in ms, the seconds the client ran, and the process's peak
// resident memory in MB.
// Run with XDG_RUNTIME_DIR set to a folder of the caller's.
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

long peakKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Streams a header and then short entries in small writes, never the end,
// until the player closes the connection or 16 MB have gone.
void unfinished(const std::string &socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        std::perror("connect");
        ::close(fd);
        return;
    }
    QByteArray bytes = SingleInstance::message({}).chopped(1); // the header alone
    for (int i = 0; bytes.size() < 16 * 1024 * 1024; ++i) {
        bytes.append("/m/" + QByteArray::number(10000000 + i) + ".mp3");
        bytes.append('\0');
    }
    for (qsizetype sent = 0; sent < bytes.size();) {
        const size_t piece = static_cast<size_t>(std::min<qsizetype>(4096, bytes.size() - sent));
        const ssize_t n = ::send(fd, bytes.constData() + sent, piece, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the player closed it
        sent += n;
    }
    ::close(fd);
}

void whole(const std::string &folder)
{
    std::vector<std::string> files;
    for (int i = 0; i < 10000; ++i)
        files.push_back("/m/" + std::to_string(100000 + i) + std::string(88, 'x') + ".mp3");
    SingleInstance start(folder);
    if (start.handOver(files) != SingleInstance::Outcome::HandedOver)
        std::fprintf(stderr, "the hand-over failed\n");
}

} // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what != "idle" && what != "unfinished" && what != "whole") {
        std::fprintf(stderr, "usage: %s idle|unfinished|whole\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const std::string folder = "/bench/hand-over-stall/";
    SingleInstance player(folder);
    if (player.listen({}) != SingleInstance::Outcome::NoneRunning || !player.listening()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }

    std::atomic<bool> done{false};
    QElapsedTimer clientTime;
    clientTime.start();
    std::thread client([&] {
        if (what == "unfinished")
            unfinished(player.socketPath().toStdString());
        else if (what == "whole")
            whole(folder);
        else
            std::this_thread::sleep_for(std::chrono::seconds(2));
        done = true;
    });
    double clientSeconds = 0;

    double worstGap = 0;
    int after = 0; // ticks after the client finished
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double gap = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 10;
        sinceTick.restart();
        if (gap > worstGap)
            worstGap = gap;
        if (done && after++ == 0)
            clientSeconds = static_cast<double>(clientTime.nsecsElapsed()) / 1e9;
        if (after > 20)
            app.quit();
    });
    tick.start(10);
    app.exec();
    client.join();
    player.close();
    std::printf("%.1f %.2f %.0f\n", worstGap, clientSeconds, static_cast<double>(peakKb()) / 1024);
    return 0;
}
