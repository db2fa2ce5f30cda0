#include "TrackTags.h"

#include "FileHelpers.h"
#include "HeapTrim.h"

#include <deque>
#include <mpg123.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

QString fromV2(const mpg123_string *text)
{
    if (!text || !text->p || text->fill == 0)
        return {};
    return QString::fromUtf8(text->p, static_cast<qsizetype>(text->fill) - 1).trimmed(); // fill counts the NUL
}

// A fixed-width version 1 field: Latin-1, padded with NULs or spaces.
QString fromV1(const char *field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != '\0')
        ++n;
    return QString::fromLatin1(field, static_cast<qsizetype>(n)).trimmed();
}

// What the cache keeps at most; a list played through for days stays small.
constexpr size_t KeptAtMost = 4096;

} // namespace

TrackTags::Tags TrackTags::read(const std::string &path)
{
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    Tags tags;
    std::string why;
    const int fd = FileHelpers::openRegularFile(path, why);
    if (fd < 0)
        return tags;
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    if (!mh) {
        ::close(fd);
        return tags;
    }
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if (mpg123_open_fd(mh, fd) == MPG123_OK) {
        // Version 1 is found when the stream is opened (it sits at the end);
        // version 2 when the first frame is looked for.
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(mh, &rate, &channels, &encoding);
        mpg123_id3v1 *v1 = nullptr;
        mpg123_id3v2 *v2 = nullptr;
        if ((mpg123_meta_check(mh) & MPG123_ID3) && mpg123_id3(mh, &v1, &v2) == MPG123_OK) {
            if (v2) {
                tags.title = fromV2(v2->title);
                tags.artist = fromV2(v2->artist);
                tags.album = fromV2(v2->album);
            }
            if (v1) {
                if (tags.title.isEmpty())
                    tags.title = fromV1(v1->title, sizeof v1->title);
                if (tags.artist.isEmpty())
                    tags.artist = fromV1(v1->artist, sizeof v1->artist);
                if (tags.album.isEmpty())
                    tags.album = fromV1(v1->album, sizeof v1->album);
            }
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    ::close(fd);
    return tags;
}

// What the reading thread shares with the UI thread. The thread holds it too,
// so that it outlives a TrackTags destroyed while a file is being read.
struct TrackTags::Shared {
    std::mutex mutex;
    std::deque<std::string> queue;
    bool reading = false;       // a reading thread is running
    TrackTags *owner = nullptr; // cleared (under the mutex) when the owner goes
};

TrackTags::TrackTags(QObject *parent) : QObject(parent), shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
}

// A thread reads while there are files to read, then ends: a player that sits
// idle keeps neither the thread's stack nor the library's buffers resident.
// Called with the mutex held.
void TrackTags::startReader()
{
    shared_->reading = true;
    std::thread([shared = shared_] {
        pthread_setname_np(pthread_self(), ReaderThreadName);
        std::unique_lock lock(shared->mutex);
        while (shared->owner && !shared->queue.empty()) {
            const std::string path = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            const Tags tags = read(path);
            lock.lock();
            // Posting under the mutex: the owner cannot be destroyed meanwhile,
            // and a posted call to a destroyed object is dropped by Qt.
            if (shared->owner)
                QMetaObject::invokeMethod(
                    shared->owner, [owner = shared->owner, path, tags] { owner->arrived(path, tags); },
                    Qt::QueuedConnection);
        }
        shared->reading = false;
        lock.unlock();
        HeapTrim::giveBack(); // what the library allocated goes back to the system
    }).detach();
}

TrackTags::~TrackTags()
{
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
    shared_->queue.clear();
}

std::optional<TrackTags::Tags> TrackTags::lookup(const std::string &path)
{
    if (auto found = known_.find(path); found != known_.end())
        return found->second;
    if (asked_.insert(path).second) {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(path);
        if (!shared_->reading)
            startReader();
    }
    return std::nullopt;
}

void TrackTags::arrived(const std::string &path, const Tags &tags)
{
    asked_.erase(path);
    if (known_.size() >= KeptAtMost)
        known_.clear();
    known_[path] = tags;
    emit ready();
}
