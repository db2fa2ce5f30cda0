#include "SingleInstance.h"

#include "FileHelpers.h"
#include "PathList.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using FileHelpers::Descriptor;

namespace {

// The third version of the exchange: the start confirms the player's answer
// (since the second), and sends its activation token (since the third).
const QByteArray Magic("CORVANTA3", 10); // with its terminating NUL
const char Received = 'k';  // the player: the message is whole
const char Confirmed = 'c'; // the start: it still waits, so the player may act

// How long a start waits for the running player: to connect, and for its
// answer (it answers from its event loop, which a busy moment may hold up).
const int ConnectMs = 2000;
const int AnswerMs = 15000;
// How long a start waits for another start that is just becoming the player.
const int LockMs = 10000;
const int LockPollMs = 50;
// Starts that may wait to be accepted at once.
const int Backlog = 50;
// How long listening pauses when descriptors ran out and no spare was left.
const int PauseMs = 100;
// Past this much a message's buffer takes room for the largest one at once,
// rather than growing (and copying) by steps.
const qsizetype SmallMessage = 64 * 1024;
// What one connection may take in one turn of the event loop: a client that
// keeps the socket full holds up the loop no longer than this takes to read.
const qsizetype ReadPerTurn = 256 * 1024;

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

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// What a player takes from a message: full paths its list file can hold.
// A start never sends anything else; another client might.
std::vector<std::string> usable(std::vector<std::string> files)
{
    std::erase_if(files, [](const std::string &file) { return file.empty() || file[0] != '/' || !PathList::canHold(file); });
    return files;
}

} // namespace

// A start that connected and whose exchange is not over.
struct SingleInstance::Connection {
    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    QTimer *deadline = nullptr;
    Reader reader;
    bool answered = false; // the message was whole and Received sent: Confirmed is awaited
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

QString SingleInstance::lockPath() const { return lock_->fileName(); }

void SingleInstance::close()
{
    // A start whose confirmation is still unread here reported success to a
    // player that is ending: the one case where a hand-over is lost.
    while (!connections_.empty()) {
        std::shared_ptr<Connection> connection = connections_.back();
        connections_.pop_back();
        delete connection->notifier;
        delete connection->deadline;
        ::close(connection->fd);
    }
    if (listenFd_ >= 0) {
        delete listenNotifier_;
        listenNotifier_ = nullptr;
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(QFile::encodeName(socketPath_).constData());
    }
    if (spareFd_ >= 0) {
        ::close(spareFd_);
        spareFd_ = -1;
    }
    lock_->unlock();
}

bool SingleInstance::isToken(const QByteArray &bytes)
{
    return bytes.size() <= MaxToken && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > ' ' && c < 127; });
}

QByteArray SingleInstance::message(const std::vector<std::string> &files, const QByteArray &token)
{
    QByteArray bytes = Magic;
    if (isToken(token))
        bytes.append(token);
    bytes.append('\0');
    for (const std::string &file : files) {
        if (file.empty() || file.find('\0') != std::string::npos)
            continue; // not a path
        bytes.append(file.data(), static_cast<qsizetype>(file.size()));
        bytes.append('\0');
    }
    bytes.append('\0'); // an empty entry ends the message
    return bytes;
}

SingleInstance::Parse SingleInstance::Reader::add(const char *data, qsizetype size)
{
    if (state_ == Parse::Complete && size > 0)
        state_ = Parse::Invalid; // bytes after the end
    if (state_ == Parse::Incomplete && buffer_.size() + size > MaxMessage)
        state_ = Parse::Invalid;
    if (state_ == Parse::Invalid)
        buffer_ = QByteArray();
    if (state_ != Parse::Incomplete)
        return state_;

    if (buffer_.size() + size > SmallMessage && buffer_.capacity() < MaxMessage)
        buffer_.reserve(MaxMessage);
    qsizetype scan = buffer_.size();
    buffer_.append(data, size);
    if (entryStart_ < 0) {
        const qsizetype head = std::min(buffer_.size(), Magic.size());
        if (std::memcmp(buffer_.constData(), Magic.constData(), static_cast<size_t>(head)) != 0) {
            buffer_ = QByteArray();
            return state_ = Parse::Invalid;
        }
        if (head < Magic.size())
            return state_;
        entryStart_ = scan = Magic.size();
    }
    // Only the new bytes are looked at: where the last entry began is kept.
    const char *const bytes = buffer_.constData();
    while (scan < buffer_.size()) {
        const void *nul = std::memchr(bytes + scan, '\0', static_cast<size_t>(buffer_.size() - scan));
        if (!nul)
            break;
        const qsizetype at = static_cast<const char *>(nul) - bytes;
        if (tokenEnd_ < 0) { // the token's end (an empty token is no end)
            tokenEnd_ = at;
            entryStart_ = scan = at + 1;
            continue;
        }
        if (at == entryStart_) { // an empty entry: the end
            if (at + 1 != buffer_.size()) {
                buffer_ = QByteArray();
                return state_ = Parse::Invalid;
            }
            end_ = at;
            return state_ = Parse::Complete;
        }
        entryStart_ = scan = at + 1;
    }
    return state_;
}

std::vector<std::string> SingleInstance::Reader::files() const
{
    std::vector<std::string> found;
    if (state_ != Parse::Complete)
        return found;
    for (qsizetype at = tokenEnd_ + 1; at < end_;) {
        const qsizetype end = buffer_.indexOf('\0', at);
        found.emplace_back(buffer_.constData() + at, static_cast<size_t>(end - at));
        at = end + 1;
    }
    return found;
}

QByteArray SingleInstance::Reader::token() const
{
    return state_ == Parse::Complete ? buffer_.mid(Magic.size(), tokenEnd_ - Magic.size()) : QByteArray();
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

    const QByteArray bytes = message(files, token_);
    if (bytes.size() > MaxMessage)
        return Outcome::TooLarge;
    setTimeout(socket.fd, SO_SNDTIMEO, AnswerMs);
    setTimeout(socket.fd, SO_RCVTIMEO, AnswerMs);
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
    if (n != 1 || answer != Received)
        return Outcome::Unanswered; // closing now, the player will not act
    // The player acts on this byte alone. It goes into the player's queue, or
    // fails when the player has stopped receiving or is gone.
    do
        n = ::send(socket.fd, &Confirmed, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 1 ? Outcome::HandedOver : Outcome::Unanswered;
}

SingleInstance::Outcome SingleInstance::listen(const std::vector<std::string> &files)
{
    // Another start may be becoming the player right now: it holds the lock
    // until it listens, and then takes the files.
    const QDeadlineTimer deadline(LockMs);
    while (!lock_->tryLock(LockPollMs)) {
        const Outcome outcome = handOver(files);
        if (outcome == Outcome::HandedOver || outcome == Outcome::TooLarge)
            return outcome;
        if (deadline.hasExpired()) {
            // A live player holds the folder but does not answer: run alone.
            std::fprintf(stderr, "Corvanta: outra instância ocupa %s\n", qPrintable(lock_->fileName()));
            return Outcome::NoneRunning;
        }
    }
    // Another start may have become the player between our try and the lock.
    if (const Outcome outcome = handOver(files); outcome == Outcome::HandedOver || outcome == Outcome::TooLarge) {
        lock_->unlock();
        return outcome;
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
    spareFd_ = openSpare();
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
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                refuseWaiting(); // out of descriptors (or memory)
            return;
        }
        if (connections_.size() >= MaxConnections) {
            ::close(fd); // the start sees the connection end, and says the player did not answer
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        const std::weak_ptr<Connection> weak = connection;
        connect(connection->notifier, &QSocketNotifier::activated, this, [this, weak] {
            if (std::shared_ptr<Connection> c = weak.lock())
                read(c);
        });
        connection->deadline = new QTimer(this);
        connection->deadline->setSingleShot(true);
        connect(connection->deadline, &QTimer::timeout, this, [this, weak] {
            if (std::shared_ptr<Connection> c = weak.lock())
                expire(c);
        });
        connection->deadline->start(ConnectionMs);
        connections_.push_back(connection);
        read(connection); // its bytes may be here already
    }
}

// Starts still waiting to be accepted keep the socket readable: when accepting
// fails, the event loop would come back to it at once, for as long as
// descriptors are short. The spare descriptor makes room to accept each of
// them and close it at once; when it cannot be had back (another thread took
// the room), listening pauses for a moment instead.
void SingleInstance::refuseWaiting()
{
    if (spareFd_ >= 0) {
        ::close(spareFd_);
        spareFd_ = -1;
        int fd;
        while ((fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0 || errno == EINTR || errno == ECONNABORTED)
            if (fd >= 0)
                ::close(fd);
        const bool drained = errno == EAGAIN || errno == EWOULDBLOCK;
        spareFd_ = openSpare();
        if (drained && spareFd_ >= 0)
            return;
    }
    listenNotifier_->setEnabled(false);
    QTimer::singleShot(PauseMs, this, [this] {
        if (spareFd_ < 0)
            spareFd_ = openSpare();
        if (listenNotifier_)
            listenNotifier_->setEnabled(true);
    });
}

void SingleInstance::read(const std::shared_ptr<Connection> &connection)
{
    if (!connection->answered) {
        char chunk[16384];
        for (qsizetype taken = 0;; taken += static_cast<qsizetype>(sizeof chunk)) {
            if (taken >= ReadPerTurn)
                return; // the rest on the next turn: the socket stays readable
            const ssize_t n = ::read(connection->fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return; // the rest is still to come
            if (n <= 0) {
                drop(connection); // gone before the message was whole
                return;
            }
            const Parse parsed = connection->reader.add(chunk, n);
            if (parsed == Parse::Invalid) {
                drop(connection);
                return;
            }
            if (parsed == Parse::Complete)
                break;
        }
        // A fresh socket has room for the answer.
        if (::send(connection->fd, &Received, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            drop(connection); // the start gave up already
            return;
        }
        connection->answered = true;
    }
    char confirmation = 0;
    ssize_t n;
    do
        n = ::read(connection->fd, &confirmation, 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    const bool confirmed = n == 1 && confirmation == Confirmed;
    std::vector<std::string> files = confirmed ? usable(connection->reader.files()) : std::vector<std::string>{};
    QByteArray token = connection->reader.token();
    if (!isToken(token))
        token.clear();
    drop(connection);
    if (confirmed) // handed on from the event loop, after this connection is done with
        QMetaObject::invokeMethod(
            this, [this, files = std::move(files), token] { emit filesReceived(files, token); }, Qt::QueuedConnection);
}

void SingleInstance::expire(const std::shared_ptr<Connection> &connection)
{
    // Receiving stops first: a confirmation not sent yet now fails on the
    // start's side, and one already sent is read below and acted on.
    ::shutdown(connection->fd, SHUT_RD);
    read(connection);
    if (std::find(connections_.begin(), connections_.end(), connection) != connections_.end())
        drop(connection);
}

void SingleInstance::drop(const std::shared_ptr<Connection> &connection)
{
    // Called from the notifier's or the timer's own signal: they go once that is over.
    const std::shared_ptr<Connection> keep = connection;
    keep->notifier->setEnabled(false);
    keep->notifier->deleteLater();
    keep->deadline->stop();
    keep->deadline->deleteLater();
    ::close(keep->fd);
    keep->fd = -1;
    connections_.erase(std::remove(connections_.begin(), connections_.end(), keep), connections_.end());
}
