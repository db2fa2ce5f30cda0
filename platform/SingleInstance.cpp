#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cstdio>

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

QString runtimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

} // namespace

SingleInstance::SingleInstance(const std::string &folder, QObject *parent) : QObject(parent)
{
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(folder), QCryptographicHash::Sha256);
    const QString base = runtimeFolder() + "/corvanta-" + QString::fromLatin1(hash.toHex().left(16));
    socketPath_ = base + ".socket";
    lock_ = std::make_unique<QLockFile>(base + ".lock");
    lock_->setStaleLockTime(0); // stale only when its owner is gone
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance() { close(); }

void SingleInstance::close()
{
    server_.close(); // removes the socket file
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
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(ConnectMs))
        return Outcome::NoneRunning; // no socket, or one nobody listens on any more
    socket.write(message(files));
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(AnswerMs))
            return Outcome::Unanswered;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(AnswerMs))
            return Outcome::Unanswered;
    char answer = 0;
    socket.getChar(&answer);
    return answer == Accepted ? Outcome::HandedOver : Outcome::Unanswered;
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
    QLocalServer::removeServer(socketPath_); // left by a player that is gone
    if (!server_.listen(socketPath_))
        std::fprintf(stderr, "Corvanta: %s: %s\n", qPrintable(socketPath_), qPrintable(server_.errorString()));
    return Outcome::NoneRunning;
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        auto read = [this, socket, buffer] {
            buffer->append(socket->readAll());
            std::vector<std::string> files;
            switch (parse(*buffer, files)) {
            case Parse::Incomplete:
                return;
            case Parse::Invalid:
                socket->abort();
                socket->deleteLater();
                return;
            case Parse::Complete:
                socket->write(&Accepted, 1);
                socket->disconnectFromServer(); // once the answer is written
                // Handed on from the event loop, after this connection is done with.
                QMetaObject::invokeMethod(
                    this, [this, files = std::move(files)] { emit filesReceived(files); }, Qt::QueuedConnection);
                return;
            }
        };
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, read);
        if (socket->bytesAvailable() > 0)
            read();
    }
}
