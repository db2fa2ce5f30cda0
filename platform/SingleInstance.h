#pragma once
// One running player per folder (the executable's folder, where its list lives).
// The first start listens on a local socket in the user's runtime folder, named
// from a hash of the folder; a later start hands its files over to it and ends.
// A socket left behind by a player that crashed is taken over: a lock file held
// for the player's lifetime tells a live player from a dead one.
//
// Threads: everything runs on the thread that made the object (the UI thread).
// handOver() blocks and is meant for before any window exists; the listening
// side never blocks: connections are read as their bytes arrive.
//
// A plain AF_UNIX stream socket, watched by the event loop: Qt's local sockets
// would bring the whole network library into the process for this one use.
#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder: what makes two starts "the same player".
    explicit SingleInstance(const std::string &folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Outcome {
        HandedOver, // a running player took the files: this start ends
        Unanswered, // a player is listening but did not take them
        NoneRunning // nobody listens: call listen()
    };
    // Gives the files (maybe none) to the running player for this folder, waiting
    // for its answer. Needs no application object.
    Outcome handOver(const std::vector<std::string> &files);

    // Becomes the running player for the folder. Returns HandedOver when another
    // start won the race meanwhile and took the files; NoneRunning once listening
    // (or when listening is impossible: then this start simply runs alone).
    // Blocks while another start is becoming the player. Needs the application object.
    Outcome listen(const std::vector<std::string> &files);
    bool listening() const { return listenFd_ >= 0; }
    // Stops being the running player (also done on destruction): the socket goes,
    // the lock is released. Call it while the application object still exists.
    void close();

    // The socket's full path.
    QString socketPath() const { return socketPath_; }

    // The bytes a start sends for a list of files: a fixed header, then each
    // path followed by a NUL byte, then one more NUL. parse() tells whether a
    // buffer holds a whole message and, if so, gives its files.
    static QByteArray message(const std::vector<std::string> &files);
    enum class Parse { Incomplete, Complete, Invalid };
    static Parse parse(const QByteArray &buffer, std::vector<std::string> &files);

signals:
    // A later start handed over these files (maybe none: it only wants the window).
    void filesReceived(const std::vector<std::string> &files);

private:
    struct Connection;
    void accept();
    void read(const std::shared_ptr<Connection> &connection);
    void drop(std::shared_ptr<Connection> connection);

    QString socketPath_;
    std::unique_ptr<QLockFile> lock_;
    int listenFd_ = -1;
    QSocketNotifier *listenNotifier_ = nullptr;
    std::vector<std::shared_ptr<Connection>> connections_; // accepted, not answered yet
};
