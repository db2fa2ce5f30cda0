/*
 * Puts the player on the session bus through two adaptors, one for each MPRIS interface. Incoming
 * calls become signals of the owning Mpris object, and property reads take a new snapshot through
 * its state(). In the other direction refresh() compares a snapshot with the one kept from last
 * time and broadcasts the differences. Both directions build the track's metadata with the same
 * function, so a read and an announcement have the same form.
 */
#include "Mpris.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>
#include <unistd.h>

namespace {

const char *const ObjectPath = "/org/mpris/MediaPlayer2";

QVariantMap metadataOf(const Mpris::State &s)
{
    QVariantMap map;
    // A negative track must not reach the path below: "-1" would put a hyphen into it, which D-Bus
    // object paths do not allow. Track 3 gives a path ending in /track/3.
    if (s.track < 0)
        return {{"mpris:trackid", QVariant::fromValue(QDBusObjectPath("/org/mpris/MediaPlayer2/TrackList/NoTrack"))}};
    map["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(QString("/org/corvanta/track/%1").arg(s.track)));
    map["xesam:title"] = s.title;
    map["xesam:url"] = s.url;
    map["mpris:length"] = s.lengthUs;
    return map;
}

// Created with new and parented to the owner, which deletes it, so owner_ stays valid for the
// adaptor's whole life.
class RootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit RootAdaptor(Mpris *owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}
    bool canQuit() const { return false; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return "Corvanta"; }
    QString desktopEntry() const { return "corvanta"; }
    QStringList supportedUriSchemes() const { return {"file"}; }
    QStringList supportedMimeTypes() const { return {"audio/mpeg"}; }
public slots:
    void Raise() { emit owner_->raiseRequested(); }
    void Quit() {}
private:
    Mpris *owner_;
};

// The state getters run the snapshot function on each read, so a client sees current values even
// between two refresh() calls. That function must therefore stay callable as long as the object is
// registered.
class PlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(bool CanPlay READ hasTracks)
    Q_PROPERTY(bool CanPause READ hasTracks)
    Q_PROPERTY(bool CanGoNext READ hasTracks)
    Q_PROPERTY(bool CanGoPrevious READ hasTracks)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit PlayerAdaptor(Mpris *owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}
    QString playbackStatus() const { return owner_->state().status; }
    QVariantMap metadata() const { return metadataOf(owner_->state()); }
    qlonglong position() const { return owner_->state().positionUs; }
    // Minimum and maximum read this too, which tells clients that the speed is fixed.
    double rate() const { return 1.0; }
    double volume() const { return 1.0; }
    bool hasTracks() const { return owner_->state().hasTracks; }
    bool canSeek() const { return false; }
    bool canControl() const { return true; }
public slots:
    void Play() { emit owner_->playRequested(); }
    void Pause() { emit owner_->pauseRequested(); }
    void PlayPause() { emit owner_->playPauseRequested(); }
    void Stop() { emit owner_->stopRequested(); }
    void Next() { emit owner_->nextRequested(); }
    void Previous() { emit owner_->previousRequested(); }
    // Does nothing, in line with CanSeek being false.
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath &, qlonglong) {}
    void OpenUri(const QString &) {}
private:
    Mpris *owner_;
};

} // namespace

Mpris::Mpris(std::function<State()> snapshot, QObject *parent) : QObject(parent), snapshot_(std::move(snapshot))
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Both must exist before registerObject, whose default options export an object's adaptors and
    // not its own slots.
    new RootAdaptor(this);
    new PlayerAdaptor(this);
    // The object comes before the name, so a client that sees the name appear finds the interfaces
    // already there.
    if (!bus.registerObject(ObjectPath, this))
        return;
    // A second player takes a name of its own, as the MPRIS convention has it.
    serviceName_ = "org.mpris.MediaPlayer2.corvanta";
    if (!bus.registerService(serviceName_)) {
        // With process id 4242 the name ends in ".instance4242".
        serviceName_ += QString(".instance%1").arg(::getpid());
        if (!bus.registerService(serviceName_)) {
            bus.unregisterObject(ObjectPath);
            return;
        }
    }
    registered_ = true;
    // The baseline for the first refresh(); the snapshot function must already work during
    // construction.
    last_ = snapshot_();
}

Mpris::~Mpris()
{
    // The shared bus connection outlives this object, so name and path are given back by hand.
    if (registered_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(serviceName_);
        bus.unregisterObject(ObjectPath);
    }
}

void Mpris::refresh()
{
    if (!registered_)
        return;
    const State now = snapshot_();
    if (now == last_)
        return;
    QVariantMap changed;
    if (now.status != last_.status)
        changed["PlaybackStatus"] = now.status;
    // Metadata is a single property, so one changed field sends the whole map.
    if (now.track != last_.track || now.title != last_.title || now.url != last_.url || now.lengthUs != last_.lengthUs)
        changed["Metadata"] = metadataOf(now);
    // These names must match the properties that read hasTracks.
    if (now.hasTracks != last_.hasTracks)
        for (const char *name : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"})
            changed[name] = now.hasTracks;
    // Stored before the early return, so that the position is up to date in the next comparison.
    last_ = now;
    if (changed.isEmpty()) // only the position moved: clients ask for it
        return;
    QDBusMessage signal = QDBusMessage::createSignal(ObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // Interface, new values, then the names of properties invalidated without a value: none here.
    signal << QString("org.mpris.MediaPlayer2.Player") << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

#include "Mpris.moc"
