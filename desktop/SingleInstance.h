#pragma once
// One running player per folder (the executable's folder, where its list lives).
// The first start listens on a local socket in the user's runtime folder, named
// from a hash of the folder; a later start hands its files over to it and ends.
// A socket left behind by a player that crashed is taken over: a lock file held
// for the player's lifetime tells a live player from a dead one.
//
// A hand-over either completes or has no effect. The start sends its message,
// the player answers that it has it, the start confirms, and only the
// confirmation makes the player act. A start that gave up waiting never
// confirms, so a player that was stopped or busy meanwhile drops what it sent
// and a retry adds the files once. A player that ends a connection before the
// confirmation first stops it receiving (the start's confirmation then fails),
// then takes a confirmation already there: the start reports success exactly
// when the player acts (short of the player itself ending meanwhile).
//
// Local clients cannot wear the player down: at most MaxConnections are read at
// once (more are closed as soon as accepted), a message holds at most
// MaxMessage bytes, a connection has ConnectionMs to finish its exchange, and
// running out of descriptors never keeps the event loop busy (a spare one is
// kept for accepting and closing what waits).
//
// Threads: everything runs on the thread that made the object (the UI thread).
// handOver() blocks and is meant for before any window exists; the listening
// side never blocks: connections are read as their bytes arrive, each byte
// looked at once.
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
    static constexpr int MaxConnections = 16;
    static constexpr qsizetype MaxMessage = 4 * 1024 * 1024; // the header and every byte after it
    static constexpr int ConnectionMs = 5000;

    // folder: what makes two starts "the same player".
    explicit SingleInstance(const std::string &folder, QObject *parent = nullptr);
    ~SingleInstance() override;

    enum class Outcome {
        HandedOver, // a running player took the files: this start ends
        Unanswered, // a player is listening but did not take them (nothing was handed over)
        TooLarge,   // a player is listening, but the files make a message over MaxMessage
        NoneRunning // nobody listens: call listen()
    };
    // The launcher's activation token for this start (XDG_ACTIVATION_TOKEN on
    // Wayland, DESKTOP_STARTUP_ID on X11), handed over with the files: with it
    // the running player may bring its window to the front. Empty: none.
    void setActivationToken(const QByteArray &token) { token_ = token; }

    // Gives the files (maybe none) to the running player for this folder, waiting
    // for its answer. Needs no application object.
    Outcome handOver(const std::vector<std::string> &files);

    // Becomes the running player for the folder. Returns HandedOver (or TooLarge)
    // when another start won the race meanwhile; NoneRunning once listening
    // (or when listening is impossible: then this start simply runs alone).
    // Blocks while another start is becoming the player. Needs the application object.
    Outcome listen(const std::vector<std::string> &files);
    bool listening() const { return listenFd_ >= 0; }
    // Stops being the running player (also done on destruction): the socket goes,
    // the lock is released. Call it while the application object still exists.
    void close();

    // The socket's full path, and the lock file's.
    QString socketPath() const { return socketPath_; }
    QString lockPath() const;
    // Connections accepted and not settled yet.
    size_t pending() const { return connections_.size(); }

    // The bytes a start sends for a list of files: a fixed header, the
    // activation token (maybe empty) and a NUL, then each path followed by a
    // NUL byte, then one more NUL.
    static QByteArray message(const std::vector<std::string> &files, const QByteArray &token = {});
    // What a player takes as an activation token: printable ASCII with no
    // space, at most MaxToken bytes; anything else is no token.
    static constexpr qsizetype MaxToken = 1024;
    static bool isToken(const QByteArray &bytes);

    // Reads a message as its bytes arrive, looking at each byte once.
    enum class Parse { Incomplete, Complete, Invalid };
    class Reader {
    public:
        // Takes the next bytes; tells what the bytes so far make. Anything after
        // the end of the message, a wrong header, or more than MaxMessage bytes
        // is Invalid, and stays so.
        Parse add(const char *data, qsizetype size);
        Parse state() const { return state_; }
        // The files, once Complete.
        std::vector<std::string> files() const;
        // The token as sent, once Complete.
        QByteArray token() const;

    private:
        QByteArray buffer_;
        qsizetype entryStart_ = -1; // where the entry being read begins (-1: in the header)
        qsizetype tokenEnd_ = -1;   // the NUL after the token (-1: not read yet)
        qsizetype end_ = 0;         // once Complete: where the closing NUL is
        Parse state_ = Parse::Incomplete;
    };

signals:
    // A later start handed over these files (maybe none: it only wants the window).
    // Names the list file could not hold and names that are not full paths are
    // left out. The start's activation token comes with them (empty when it had
    // none, or sent something that is no token).
    void filesReceived(const std::vector<std::string> &files, const QByteArray &activationToken);

private:
    struct Connection;
    void accept();
    void refuseWaiting();
    void read(const std::shared_ptr<Connection> &connection);
    void expire(const std::shared_ptr<Connection> &connection);
    void drop(const std::shared_ptr<Connection> &connection);

    QString socketPath_;
    QByteArray token_;
    std::unique_ptr<QLockFile> lock_;
    int listenFd_ = -1;
    int spareFd_ = -1; // given up for a moment when descriptors run out
    QSocketNotifier *listenNotifier_ = nullptr;
    std::vector<std::shared_ptr<Connection>> connections_; // accepted, not settled yet
};
