#include "SingleInstance.h"

#include "FileHelpers.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using FileHelpers::Descriptor;

namespace {

const QByteArray Magic("CORVANTA1", 10); // with its terminating NUL
const qsizetype MaxMessage = 16 * 1024 * 1024;
const char Accepted = 'k';

// How long a start waits for the running player: to connect, and for its
// answer (it answers from its event loop, which a busy moment may hold up).
const int ConnectMs = 2000;
const int AnswerMs = 15000;
// How long a start waits for another start that is just becoming the player.
const int LockMs = 10000;
const int LockPollMs = 50;
// Starts that may wait to be accepted at once.
const int Backlog = 50;

QString runtimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

// The socket's address; false when the path does not fit in one.
bool socketAddress(const QString &path, sockaddr_un &address)
{
    const QByteArray name = QFile::encodeName(path);
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return true;
}

void setTimeout(int fd, int option, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

} // namespace

// A start that connected and whose message is still coming in.
struct SingleInstance::Connection {
    int fd = -1;
    QByteArray buffer;
    QSocketNotifier *notifier = nullptr;
};

SingleInstance::SingleInstance(const std::string &folder, QObject *parent) : QObject(parent)
{
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(folder), QCryptographicHash::Sha256);
    const QString base = runtimeFolder() + "/corvanta-" + QString::fromLatin1(hash.toHex().left(16));
    socketPath_ = base + ".socket";
    lock_ = std::make_unique<QLockFile>(base + ".lock");
    lock_->setStaleLockTime(0); // stale only when its owner is gone
}

SingleInstance::~SingleInstance() { close(); }

void SingleInstance::close()
{
    while (!connections_.empty()) {
        std::shared_ptr<Connection> connection = connections_.back();
        connections_.pop_back();
        delete connection->notifier;
        ::close(connection->fd);
    }
    if (listenFd_ >= 0) {
        delete listenNotifier_;
        listenNotifier_ = nullptr;
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(QFile::encodeName(socketPath_).constData());
    }
    lock_->unlock();
}

QByteArray SingleInstance::message(const std::vector<std::string> &files)
{
    QByteArray bytes = Magic;
    for (const std::string &file : files) {
        if (file.empty() || file.find('\0') != std::string::npos)
            continue; // not a path
        bytes.append(file.data(), static_cast<qsizetype>(file.size()));
        bytes.append('\0');
    }
    bytes.append('\0'); // an empty entry ends the message
    return bytes;
}

SingleInstance::Parse SingleInstance::parse(const QByteArray &buffer, std::vector<std::string> &files)
{
    const qsizetype head = std::min(buffer.size(), Magic.size());
    if (buffer.left(head) != Magic.left(head))
        return Parse::Invalid;
    std::vector<std::string> found;
    qsizetype at = Magic.size();
    while (at < buffer.size()) {
        const qsizetype end = buffer.indexOf('\0', at);
        if (end < 0)
            break;
        if (end == at) {
            if (end + 1 != buffer.size())
                return Parse::Invalid; // bytes after the end
            files = std::move(found);
            return Parse::Complete;
        }
        found.emplace_back(buffer.constData() + at, static_cast<size_t>(end - at));
        at = end + 1;
    }
    return buffer.size() > MaxMessage ? Parse::Invalid : Parse::Incomplete;
}

SingleInstance::Outcome SingleInstance::handOver(const std::vector<std::string> &files)
{
    sockaddr_un address;
    if (!socketAddress(socketPath_, address))
        return Outcome::NoneRunning;
    const Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return Outcome::NoneRunning;
    // A blocking socket whose waits end with these timeouts: connecting waits
    // (up to the send timeout) only while the player's queue of starts is full.
    setTimeout(socket.fd, SO_SNDTIMEO, ConnectMs);
    int connected;
    do
        connected = ::connect(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (connected < 0 && errno == EINTR);
    if (connected < 0)
        return Outcome::NoneRunning; // no socket, or one nobody listens on any more

    setTimeout(socket.fd, SO_SNDTIMEO, AnswerMs);
    setTimeout(socket.fd, SO_RCVTIMEO, AnswerMs);
    const QByteArray bytes = message(files);
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(socket.fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Outcome::Unanswered; // timed out, or the player went away
        sent += n;
    }
    char answer = 0;
    ssize_t n;
    do
        n = ::recv(socket.fd, &answer, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && answer == Accepted ? Outcome::HandedOver : Outcome::Unanswered;
}

SingleInstance::Outcome SingleInstance::listen(const std::vector<std::string> &files)
{
    // Another start may be becoming the player right now: it holds the lock
    // until it listens, and then takes the files.
    const QDeadlineTimer deadline(LockMs);
    while (!lock_->tryLock(LockPollMs)) {
        if (handOver(files) == Outcome::HandedOver)
            return Outcome::HandedOver;
        if (deadline.hasExpired()) {
            // A live player holds the folder but does not answer: run alone.
            std::fprintf(stderr, "Corvanta: outra instância ocupa %s\n", qPrintable(lock_->fileName()));
            return Outcome::NoneRunning;
        }
    }
    // Another start may have become the player between our try and the lock.
    if (handOver(files) == Outcome::HandedOver) {
        lock_->unlock();
        return Outcome::HandedOver;
    }
    const QByteArray path = QFile::encodeName(socketPath_);
    ::unlink(path.constData()); // left by a player that is gone
    sockaddr_un address;
    if (!socketAddress(socketPath_, address)) {
        std::fprintf(stderr, "Corvanta: %s: %s\n", path.constData(), std::strerror(ENAMETOOLONG));
        return Outcome::NoneRunning;
    }
    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    // Only its owner may connect. Until listen() the socket refuses everyone,
    // so the moment between bind() and chmod() lets nobody in.
    if (socket.fd < 0 || ::bind(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        std::fprintf(stderr, "Corvanta: %s: %s\n", path.constData(), std::strerror(errno));
        return Outcome::NoneRunning;
    }
    if (::chmod(path.constData(), S_IRUSR | S_IWUSR) < 0 || ::listen(socket.fd, Backlog) < 0) {
        std::fprintf(stderr, "Corvanta: %s: %s\n", path.constData(), std::strerror(errno));
        ::unlink(path.constData());
        return Outcome::NoneRunning;
    }
    listenFd_ = std::exchange(socket.fd, -1);
    listenNotifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
    connect(listenNotifier_, &QSocketNotifier::activated, this, &SingleInstance::accept);
    return Outcome::NoneRunning;
}

void SingleInstance::accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // none waiting any more (or no descriptor left for one)
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(connection->notifier, &QSocketNotifier::activated, this,
                [this, weak = std::weak_ptr<Connection>(connection)] {
                    if (std::shared_ptr<Connection> c = weak.lock())
                        read(c);
                });
        connections_.push_back(connection);
        read(connection); // its bytes may be here already
    }
}

void SingleInstance::read(const std::shared_ptr<Connection> &connection)
{
    bool ended = false;
    char chunk[4096];
    while (connection->buffer.size() <= MaxMessage) {
        const ssize_t n = ::read(connection->fd, chunk, sizeof chunk);
        if (n > 0) {
            connection->buffer.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    std::vector<std::string> files;
    switch (parse(connection->buffer, files)) {
    case Parse::Incomplete:
        if (ended)
            drop(connection); // gone before the message was whole
        return;
    case Parse::Invalid:
        drop(connection);
        return;
    case Parse::Complete:
        ::send(connection->fd, &Accepted, 1, MSG_NOSIGNAL); // a fresh socket has room for it
        drop(connection);
        // Handed on from the event loop, after this connection is done with.
        QMetaObject::invokeMethod(
            this, [this, files = std::move(files)] { emit filesReceived(files); }, Qt::QueuedConnection);
        return;
    }
}

void SingleInstance::drop(std::shared_ptr<Connection> connection)
{
    // Called from the notifier's own signal: it goes once that is over.
    connection->notifier->setEnabled(false);
    connection->notifier->deleteLater();
    ::close(connection->fd);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
}
