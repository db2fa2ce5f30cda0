/*
 * Puts the player on the session bus through two adaptors, one for the application and one for
 * playback, both children of the Mpris object. Property reads go to the snapshot and metadata that
 * refresh last stored, while commands travel the other way: an adaptor slot queues a closure,
 * which later emits a signal of the owner. refresh compares a new snapshot with the stored one and
 * announces the differences, so it has to be called whenever the player's state may have changed.
 * It also runs by itself when the tag reader reports new tags.
 */
#include "Mpris.h"

#include "AppSetup.h"
#include "Dialogs.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <cmath>
#include <unistd.h>

namespace {

const char *const ObjectPath = "/org/mpris/MediaPlayer2";

// The application's side of the interface: fixed answers, plus Raise. Being a child of its owner,
// the adaptor is deleted with it, so the plain pointer stays valid for the adaptor's life.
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
    // The exit asks its question in the window first: nothing outside may end the player.
    bool canQuit() const { return false; }
    bool canRaise() const { return true; }
    bool hasTrackList() const { return false; }
    QString identity() const { return "Corvanta"; }
    QString desktopEntry() const { return AppSetup::ApplicationId; }
    QStringList supportedUriSchemes() const { return {"file"}; }
    QStringList supportedMimeTypes() const { return {"audio/mpeg"}; }
public slots:
    // Raising takes no input of the window, so it also comes while a box is
    // open (and brings the window with its box to the front).
    void Raise()
    {
        // Queued directly rather than through later(), which would drop the request while a dialog
        // is open.
        QMetaObject::invokeMethod(owner_, [owner = owner_] { emit owner->raiseRequested(); }, Qt::QueuedConnection);
    }
    void Quit() {}
private:
    Mpris *owner_;
};

// The playback side of the interface. Its getters read what the owner holds, and its slots return
// before anything has happened in the player, so a property read straight after a command can
// still give the old value.
class PlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(bool CanPlay READ hasTracks)
    Q_PROPERTY(bool CanPause READ hasTracks)
    Q_PROPERTY(bool CanGoNext READ hasTracks)
    Q_PROPERTY(bool CanGoPrevious READ hasTracks)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit PlayerAdaptor(Mpris *owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}
    QString playbackStatus() const { return owner_->state().status; }
    QVariantMap metadata() const { return owner_->metadata(); }
    qlonglong position() const { return owner_->positionNow(); }
    // Serves Rate, MinimumRate and MaximumRate alike, which tells clients that the speed is fixed.
    // Rate has no WRITE accessor, so it can't be set.
    double rate() const { return 1.0; }
    double volume() const { return owner_->state().volume; }
    void setVolume(double volume)
    {
        // NaN is dropped here; other values, infinities and those outside 0 to 1 included, go on
        // unclamped to whoever handles the signal.
        if (!std::isnan(volume))
            owner_->later([owner = owner_, volume] { emit owner->volumeRequested(volume); });
    }
    bool hasTracks() const { return owner_->state().hasTracks; }
    bool canSeek() const { return owner_->state().track >= 0; }
    bool canControl() const { return true; }
public slots:
    void Play() { owner_->later([owner = owner_] { emit owner->playRequested(); }); }
    void Pause() { owner_->later([owner = owner_] { emit owner->pauseRequested(); }); }
    void PlayPause() { owner_->later([owner = owner_] { emit owner->playPauseRequested(); }); }
    void Stop() { owner_->later([owner = owner_] { emit owner->stopRequested(); }); }
    void Next() { owner_->later([owner = owner_] { emit owner->nextRequested(); }); }
    void Previous() { owner_->later([owner = owner_] { emit owner->previousRequested(); }); }
    void Seek(qlonglong offset) { owner_->later([owner = owner_, offset] { emit owner->seekRequested(offset); }); }
    void SetPosition(const QDBusObjectPath &track, qlonglong position)
    {
        // Of the track named, and within it; anything else is stale or wrong
        // and does nothing, as the interface has it.
        owner_->later([owner = owner_, id = track.path(), position] {
            // Checked when the queued call runs, not when the message came, so a track change
            // taken in by refresh in between makes the id stale. With a length of 180000000 µs, a
            // position of 180000000 still passes and 180000001 does not.
            const Mpris::State &now = owner->state();
            if (now.track >= 0 && id == Mpris::trackId(now.track) && position >= 0 && position <= now.lengthUs)
                emit owner->positionRequested(position);
        });
    }
    void OpenUri(const QString &uri, const QDBusMessage &message)
    {
        QString errorName, errorText;
        std::optional<std::string> path = Mpris::pathOfUri(uri, &errorName, &errorText);
        if (!path) {
            // Turns off the automatic empty reply that Qt sends after a slot returns, so that the
            // caller gets just the error built here.
            message.setDelayedReply(true);
            QDBusConnection::sessionBus().send(message.createErrorReply(errorName, errorText));
            return;
        }
        // The caller has its success reply before the file is opened: it means only that the URI
        // was well formed and local.
        owner_->later([owner = owner_, path = std::move(*path)] { emit owner->openRequested(path); });
    }
private:
    Mpris *owner_;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character isHex has accepted. Setting bit 0x20 makes a letter lower case, so 'F' and
// 'f' both give 'f' - 'a' + 10 = 15.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

} // namespace

Mpris::Mpris(std::function<State()> snapshot, QObject *parent) : QObject(parent), snapshot_(std::move(snapshot))
{
    connect(&tags_, &TrackTags::ready, this, [this] {
        // Set before the refresh, which would otherwise see the same track and keep the metadata
        // built without these tags.
        tagsArrived_ = true;
        refresh();
    });
    // The stored state is filled before anything is registered, so the first client to ask finds
    // real values. It is also what the first refresh compares with.
    last_ = snapshot_();
    metadata_ = metadataOf(last_);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // The adaptors have to be there before the object is registered, as it is through them that
    // the interfaces are exported. The parent owns them, so nothing keeps the pointers.
    new RootAdaptor(this);
    new PlayerAdaptor(this);
    if (!bus.registerObject(ObjectPath, this))
        return;
    // A second player takes a name of its own, as the MPRIS convention has it.
    serviceName_ = "org.mpris.MediaPlayer2.corvanta";
    if (!bus.registerService(serviceName_)) {
        // For process 1234 the name becomes "org.mpris.MediaPlayer2.corvanta.instance1234". The
        // process id keeps several players apart.
        serviceName_ += QString(".instance%1").arg(::getpid());
        if (!bus.registerService(serviceName_)) {
            // Without a name the object is of no use on the bus, so it is taken off again.
            // registered_ stays false, and the destructor then has nothing to undo.
            bus.unregisterObject(ObjectPath);
            return;
        }
    }
    // Set only once both object and name are in place. While it is false, refresh still keeps the
    // stored state current but sends no signal.
    registered_ = true;
}

Mpris::~Mpris()
{
    if (registered_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(serviceName_);
        bus.unregisterObject(ObjectPath);
    }
}

void Mpris::later(std::function<void()> command)
{
    // The dialog test sits inside the queued closure because a box may open or close between the
    // message and its turn in the event loop. With this object as the context, Qt discards calls
    // still pending when it is destroyed.
    QMetaObject::invokeMethod(
        this,
        [command = std::move(command)] {
            if (!Dialogs::anyOpen())
                command();
        },
        Qt::QueuedConnection);
}

QVariantMap Mpris::metadataOf(const State &s)
{
    // MPRIS reserves this object path for "no track"; the other fields are left out with it.
    if (s.track < 0)
        return {{"mpris:trackid", QVariant::fromValue(QDBusObjectPath("/org/mpris/MediaPlayer2/TrackList/NoTrack"))}};
    QVariantMap map;
    map["mpris:trackid"] = QVariant::fromValue(QDBusObjectPath(Mpris::trackId(s.track)));
    map["xesam:url"] = fileUrl(s.path);
    map["mpris:length"] = s.lengthUs;
    // Empty while the tags are not yet known. Their arrival sets tagsArrived_ and leads to another
    // refresh, which builds the map again with them.
    const std::optional<TrackTags::Tags> tags = tags_.lookup(s.path);
    map["xesam:title"] = tags && !tags->title.isEmpty() ? tags->title : s.name;
    if (!tags)
        return map;
    if (!tags->artist.isEmpty())
        map["xesam:artist"] = QStringList{tags->artist};
    if (!tags->album.isEmpty())
        map["xesam:album"] = tags->album;
    if (tags->trackNumber > 0)
        map["xesam:trackNumber"] = tags->trackNumber;
    if (!tags->albumArtists.isEmpty())
        map["xesam:albumArtist"] = tags->albumArtists;
    if (!tags->genres.isEmpty())
        map["xesam:genre"] = tags->genres;
    // Stored by the tag reader's thread; nothing here looks at the disk.
    if (!tags->artPath.empty())
        map["mpris:artUrl"] = fileUrl(tags->artPath);
    return map;
}

// Entry 3 gives "/org/corvanta/track/3". SetPosition compares a client's id with this same text,
// so both uses must keep one format.
QString Mpris::trackId(int track) { return QString("/org/corvanta/track/%1").arg(track); }

void Mpris::seeked()
{
    // Comes first so that clients have heard of a new track or length before they are told of a
    // position in it.
    refresh();
    if (!registered_)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(ObjectPath, "org.mpris.MediaPlayer2.Player", "Seeked");
    signal << qlonglong(positionNow());
    QDBusConnection::sessionBus().send(signal);
}

qint64 Mpris::positionNow() const
{
    // Of the track heard this very moment, not of the last snapshot: a client
    // reads it to set its own clock going.
    const State now = snapshot_();
    // If the player has moved to another entry since the last refresh, its position would not fit
    // the metadata clients still hold, so the stored one is given instead.
    return now.track == last_.track && now.path == last_.path ? now.positionUs : last_.positionUs;
}

void Mpris::refresh()
{
    const State now = snapshot_();
    // Built again only when what it is made of changed: most refreshes (one a
    // tick while playing) find that only the position moved.
    const bool sameTrack = now.track == last_.track && now.path == last_.path && now.name == last_.name
                           && now.lengthUs == last_.lengthUs;
    // The stored map is reused unless the track's identity, name or length changed or some tags
    // came in. The tags may belong to another track; the map is then rebuilt equal and the
    // comparison below announces nothing.
    const QVariantMap metadata = sameTrack && !tagsArrived_ ? metadata_ : metadataOf(now);
    tagsArrived_ = false;
    // Read ahead, so that the next track is announced once, with its tags,
    // rather than by its file name first.
    if (!sameTrack && !now.nextPath.empty())
        tags_.lookup(now.nextPath);
    QVariantMap changed;
    if (now.status != last_.status)
        changed["PlaybackStatus"] = now.status;
    if (metadata != metadata_)
        changed["Metadata"] = metadata;
    if (now.hasTracks != last_.hasTracks)
        for (const char *name : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious"})
            changed[name] = now.hasTracks;
    if (now.volume != last_.volume)
        changed["Volume"] = now.volume;
    // Compares whether there is a current entry, not which one: going from entry 2 to 5 leaves
    // CanSeek alone, going from -1 to 0 announces it.
    if ((now.track >= 0) != (last_.track >= 0))
        changed["CanSeek"] = now.track >= 0;
    // Stored after all the comparisons, which need the old values, and before the signal goes out,
    // so that a client asking in answer to it reads the new ones.
    last_ = now;
    metadata_ = metadata;
    if (!registered_ || changed.isEmpty()) // only the position moved: clients ask for it
        return;
    QDBusMessage signal = QDBusMessage::createSignal(ObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The arguments are the interface, the changed values and the names of properties invalidated
    // without a value. The last list is empty because each change carries its value.
    signal << QString("org.mpris.MediaPlayer2.Player") << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

QString Mpris::fileUrl(const std::string &path)
{
    QByteArray bytes(path.data(), static_cast<qsizetype>(path.size()));
    if (!bytes.startsWith('/')) {
        char here[4096];
        if (::getcwd(here, sizeof here))
            bytes = QByteArray(here) + (QByteArray(here).endsWith('/') ? "" : "/") + bytes;
    }
    QString url = "file://";
    // Room for the worst case, in which every byte becomes three characters.
    url.reserve(url.size() + bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                          b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
        if (kept)
            url += QChar(b);
        else
            url += QString::asprintf("%%%02X", b);
    }
    return url;
}

std::optional<std::string> Mpris::pathOfUri(const QString &uri, QString *errorName, QString *errorText)
{
    auto fail = [&](const char *name, const QString &text) -> std::optional<std::string> {
        if (errorName)
            *errorName = QString("org.freedesktop.DBus.Error.") + name;
        if (errorText)
            *errorText = text;
        return std::nullopt;
    };
    const QByteArray bytes = uri.toUtf8();
    const qsizetype colon = bytes.indexOf(':');
    // Refuses both a missing colon (-1) and one in first place (0), which would leave an empty
    // scheme.
    if (colon <= 0)
        return fail("InvalidArgs", "Not a URI: " + uri);
    for (qsizetype i = 0; i < colon; ++i) {
        const char c = bytes[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A scheme starts with a letter; digits, '+', '-' and '.' are allowed only after it.
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return fail("InvalidArgs", "Not a URI: " + uri);
    }
    if (bytes.left(colon).toLower() != "file")
        return fail("NotSupported", "Only file URIs are supported: " + uri);
    QByteArray rest = bytes.mid(colon + 1);
    if (rest.startsWith("//")) {
        // The host runs from after "//" to the next '/'. In "//localhost/a" that slash is at 11
        // and the host is the 9 bytes from 2; in "///a" it is at 2 and the host is empty.
        // "file:/a", with no host part, skips this block.
        const qsizetype slash = rest.indexOf('/', 2);
        if (slash < 0)
            return fail("InvalidArgs", "No path in the URI: " + uri);
        const QByteArray host = rest.mid(2, slash - 2).toLower();
        if (!host.isEmpty() && host != "localhost")
            return fail("NotSupported", "Only local files are supported: " + uri);
        rest = rest.mid(slash);
    }
    if (!rest.startsWith('/'))
        return fail("InvalidArgs", "No absolute path in the URI: " + uri);
    std::string path;
    path.reserve(static_cast<size_t>(rest.size()));
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // Only a bare '?' or '#' is refused. One that belongs to the file name has to come as %3F
        // or %23, which is decoded further down and never meets this test.
        if (c == '?' || c == '#')
            return fail("InvalidArgs", "A file URI with a query or fragment: " + uri);
        if (c != '%') {
            path += c;
            continue;
        }
        // Both digits must lie within the text, so "%4" at the end is refused before anything past
        // it is read.
        if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2]))
            return fail("InvalidArgs", "A broken escape in the URI: " + uri);
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Bytes are added as they are, so names that
        // are not valid UTF-8 come through too.
        const char decoded = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        // A NUL would end the path early for system calls that take C strings, and so name a
        // different file.
        if (decoded == '\0')
            return fail("InvalidArgs", "A NUL byte in the URI's path: " + uri);
        path += decoded;
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return path;
}

#include "Mpris.moc"
