// Times calls to a running player's media controls, one connection, one call
// after another, each waiting for its answer. Prints the number of calls, the
// failed ones, and the median, 95th percentile and longest answer in ms.
//
// Usage: mpris_client SERVICE COUNT WHAT
//   WHAT: a method of org.mpris.MediaPlayer2.Player (Play, Next, PlayPause, ...),
//         get:PROPERTY (Properties.Get), or volume (Set Volume, alternating 0.3 / 0.7)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SERVICE COUNT WHAT\n", argv[0]);
        return 2;
    }
    const QString service = argv[1];
    const int count = std::atoi(argv[2]);
    const QString what = argv[3];
    const QString path = "/org/mpris/MediaPlayer2", player = "org.mpris.MediaPlayer2.Player";
    QDBusConnection bus = QDBusConnection::sessionBus();

    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        QDBusMessage call;
        if (what.startsWith("get:")) {
            call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
            call << player << what.mid(4);
        } else if (what == "volume") {
            call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Set");
            call << player << QString("Volume") << QVariant::fromValue(QDBusVariant(i % 2 ? 0.7 : 0.3));
        } else {
            call = QDBusMessage::createMethodCall(service, path, player, what);
        }
        QElapsedTimer clock;
        clock.start();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 30000);
        ms.push_back(clock.nsecsElapsed() / 1e6);
        if (reply.type() != QDBusMessage::ReplyMessage)
            ++failed;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("%d %d %.2f %.2f %.2f\n", count, failed, at(0.5), at(0.95), ms.empty() ? 0.0 : ms.back());
    return 0;
}
