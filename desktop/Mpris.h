#pragma once
// The player on the desktop's session bus as an MPRIS2 media player
// (org.mpris.MediaPlayer2.corvanta), so that media keys and the shell's media
// controls reach it. Without a session bus it stays silent and does nothing.
//
// Commands (the methods, and writes of Volume) are answered at once; what they
// ask for is emitted as a signal afterwards, from the event loop, and dropped
// when a box or dialog is open by then (Dialogs::anyOpen()): the window takes
// no input while one is, and neither do its media controls. So no command ever
// runs inside another one's box, however many arrive.
//
// Properties are answered from the state taken at the last refresh(), but for
// Position, which is read from the player when asked; reading one never
// waits on anything. The title, artist, album, track number, album
// artist, genres and picture (as a file:// URL of the tag reader's stored
// copy) come from the file's ID3 tags, read off the UI thread; until they are
// known (or when the file names none) the title is the file's name, and what
// the file names none of is left out.
//
// Construct, call and destroy on the UI thread.
#include "TrackTags.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>

class Mpris : public QObject {
    Q_OBJECT
public:
    struct State {
        QString status = "Stopped"; // "Playing", "Paused" or "Stopped"
        int track = -1;             // the current entry, -1 for none
        std::string path;           // its path, the list's bytes
        std::string nextPath;       // the entry after it, whose tags are read ahead
        QString name;               // its file name as text: the title when the file names none
        qint64 lengthUs = 0;
        qint64 positionUs = 0;
        bool hasTracks = false;
        double volume = 1.0;        // 0.0 .. 1.0
        bool operator==(const State &) const = default;
    };

    Mpris(std::function<State()> snapshot, QObject *parent = nullptr);
    ~Mpris() override;

    bool registered() const { return registered_; }
    QString serviceName() const { return serviceName_; }

    // Takes a new snapshot (and asks for the current file's tags, and those of
    // the one after it) and emits PropertiesChanged for what differs from the
    // last one.
    void refresh();

    // What the properties answer now: the last snapshot and its metadata.
    const State &state() const { return last_; }
    const QVariantMap &metadata() const { return metadata_; }
    // The player moved in the track (from any source): says so on the bus
    // (Seeked), with the position heard now, after a refresh.
    void seeked();
    // The object path that names entry `track` in the metadata.
    static QString trackId(int track);

    // The position heard now, in microseconds (that of the last snapshot when
    // the track changed since, until the next refresh says so).
    qint64 positionNow() const;

    // Runs a command from the bus later on the event loop, unless a box or
    // dialog is open by then. For the bus adaptors.
    void later(std::function<void()> command);

    // "file://" and the path's bytes, percent-encoded (all but letters, digits,
    // "-._~" and "/"). A relative path is taken from the current folder.
    static QString fileUrl(const std::string &path);
    // The path's bytes of a file:// URI (host empty or "localhost"), escapes
    // decoded. Otherwise nothing, with the D-Bus error name and text for the
    // reply: NotSupported for other schemes and hosts, InvalidArgs for a
    // malformed URI.
    static std::optional<std::string> pathOfUri(const QString &uri, QString *errorName = nullptr,
                                                QString *errorText = nullptr);

signals:
    void raiseRequested();
    void playRequested();
    void pauseRequested();
    void playPauseRequested();
    void stopRequested();
    void nextRequested();
    void previousRequested();
    void volumeRequested(double volume);              // as written, not clamped
    void openRequested(const std::string &path);      // OpenUri with a file:// URI
    void seekRequested(qint64 offsetUs);              // Seek: by so much, from where it is
    void positionRequested(qint64 positionUs);        // SetPosition of the current track, within it

private:
    QVariantMap metadataOf(const State &s);

    std::function<State()> snapshot_;
    State last_;
    QVariantMap metadata_;
    bool tagsArrived_ = false;   // some track's tags came in since the last refresh
    TrackTags tags_;
    bool registered_ = false;
    QString serviceName_;
};
