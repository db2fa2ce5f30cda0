#pragma once
// The player on the desktop's session bus as an MPRIS2 media player
// (org.mpris.MediaPlayer2.corvanta), so that media keys and the shell's media
// controls reach it. Commands arrive as signals; the state comes from a
// snapshot function, and refresh() announces what changed since the last one.
// Without a session bus it stays silent and does nothing.
#include <QObject>
#include <QString>
#include <functional>

class Mpris : public QObject {
    Q_OBJECT
public:
    struct State {
        QString status = "Stopped"; // "Playing", "Paused" or "Stopped"
        int track = -1;             // the current entry, -1 for none
        QString title;              // the row's text
        QString url;                // file:// URL of the entry
        qint64 lengthUs = 0;
        qint64 positionUs = 0;
        bool hasTracks = false;
        bool operator==(const State &) const = default;
    };

    Mpris(std::function<State()> snapshot, QObject *parent = nullptr);
    ~Mpris() override;

    bool registered() const { return registered_; }
    QString serviceName() const { return serviceName_; }

    // Reads the snapshot and emits PropertiesChanged for what differs.
    void refresh();
    State state() const { return snapshot_(); }

signals:
    void raiseRequested();
    void playRequested();
    void pauseRequested();
    void playPauseRequested();
    void stopRequested();
    void nextRequested();
    void previousRequested();

private:
    std::function<State()> snapshot_;
    State last_;
    bool registered_ = false;
    QString serviceName_;
};
