#include "TrackTags.h"

#include "ArtStore.h"
#include "BlockReader.h"
#include "FileHelpers.h"
#include "HeapTrim.h"
#include "Id3Text.h"
#include "Id3v2Walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mpg123.h>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A text frame's text as libmpg123 gives it: UTF-8, the values of version 2.4
// with a NUL between them.
QString textOf(const mpg123_string *text)
{
    if (!text || !text->p || text->fill == 0)
        return {};
    return QString::fromUtf8(text->p, static_cast<qsizetype>(text->fill) - 1); // fill counts the NUL
}

QString fromV2(const mpg123_string *text) { return textOf(text).trimmed(); }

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

// How long the reading thread waits for another file before it ends.
std::atomic<std::chrono::milliseconds::rep> lingerMs{10000};

const mpg123_string *textFrame(const mpg123_id3v2 *v2, const char *id)
{
    const mpg123_string *found = nullptr;
    for (size_t i = 0; i < v2->texts; ++i)
        if (std::memcmp(v2->text[i].id, id, 4) == 0)
            found = &v2->text[i].text;   // the last one, as libmpg123's own fields take it
    return found;
}

// The file as libmpg123 is shown it: the walk's cut-down tag, then the file
// from where the real tag ends.
struct TagStream {
    BlockReader &file;
    std::string_view head;
    int64_t rest;
    int64_t position = 0;
};

ssize_t readTagStream(void *handle, void *buf, size_t bytes)
{
    auto *s = static_cast<TagStream *>(handle);
    const auto headBytes = int64_t(s->head.size());
    if (s->position < headBytes) {
        const size_t n = size_t(std::min<int64_t>(int64_t(bytes), headBytes - s->position));
        std::memcpy(buf, s->head.data() + s->position, n);
        s->position += int64_t(n);
        return ssize_t(n);
    }
    const ssize_t n = s->file.read(buf, bytes, s->rest + s->position - headBytes);
    if (n > 0)
        s->position += n;
    return n;
}

off_t seekTagStream(void *handle, off_t offset, int whence)
{
    auto *s = static_cast<TagStream *>(handle);
    const int64_t size = whence == SEEK_END ? s->file.size() : 0;
    const int64_t end = size < 0 ? -1 : int64_t(s->head.size()) + size - s->rest;
    const int64_t to = BlockReader::seekTarget(s->position, end, offset, whence);
    if (to < 0)
        return -1;
    s->position = to;
    return off_t(to);
}

} // namespace

TrackTags::Tags TrackTags::read(const std::string &path, const std::string &artFolder)
{
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    Tags tags;
    std::string why;
    const int fd = FileHelpers::openRegularFile(path, why);
    if (fd < 0)
        return tags;
    FileHelpers::Descriptor closed(fd);
    // One reader for the tag's walk, libmpg123's look at the tags and the
    // picture: a small file's tags come in one read call.
    BlockReader file(fd);
    const Id3v2Walk walk(file, !artFolder.empty());
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    if (!mh)
        return tags;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    TagStream stream{file, walk.head(), walk.rest()};
    if (mpg123_replace_reader_handle(mh, &readTagStream, &seekTagStream, nullptr) == MPG123_OK
        && mpg123_open_handle(mh, &stream) == MPG123_OK) {
        // Version 1 is found when the stream is opened (it sits at the end);
        // version 2 when the first frame is looked for.
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(mh, &rate, &channels, &encoding);
        mpg123_id3v1 *v1 = nullptr;
        mpg123_id3v2 *v2 = nullptr;
        if ((mpg123_meta_check(mh) & MPG123_ID3) && mpg123_id3(mh, &v1, &v2) == MPG123_OK) {
            if (v2) {   // version 2.2's frames come under the names of 2.3
                tags.title = fromV2(v2->title);
                tags.artist = fromV2(v2->artist);
                tags.album = fromV2(v2->album);
                tags.trackNumber = Id3Text::trackNumberOf(fromV2(textFrame(v2, "TRCK")));
                tags.albumArtists = Id3Text::valuesOf(textOf(textFrame(v2, "TPE2")));
                tags.genres = Id3Text::genresOf(textOf(textFrame(v2, "TCON")));
            }
            if (v1) {
                if (tags.title.isEmpty())
                    tags.title = fromV1(v1->title, sizeof v1->title);
                if (tags.artist.isEmpty())
                    tags.artist = fromV1(v1->artist, sizeof v1->artist);
                if (tags.album.isEmpty())
                    tags.album = fromV1(v1->album, sizeof v1->album);
                // Version 1.1: a NUL, then the track, in the comment's last two bytes.
                if (tags.trackNumber == 0 && v1->comment[28] == '\0')
                    tags.trackNumber = static_cast<unsigned char>(v1->comment[29]);
                // Its genre byte is left out: taggers that had no genre to
                // write wrote 0, which is Blues, as often as 255 (none).
            }
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);

    // Read once libmpg123 has let go of its buffers, and alone.
    if (const std::optional<Id3v2Walk::Picture> picture = walk.readPicture(file, PictureAtMost))
        tags.artPath = ArtStore::store(artFolder, picture->bytes, picture->mime);
    return tags;
}

// What the reading thread shares with the UI thread. The thread holds it too,
// so that it outlives a TrackTags destroyed while a file is being read.
struct TrackTags::Shared {
    std::mutex mutex;
    std::condition_variable more;   // a file queued, or the owner gone
    std::deque<std::string> queue;
    bool reading = false;       // a reading thread is running
    TrackTags *owner = nullptr; // cleared (under the mutex) when the owner goes
    std::string artFolder;      // set once, before any thread starts
};

TrackTags::TrackTags(QObject *parent) : QObject(parent), shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
    shared_->artFolder = ArtStore::folder();
}

// A thread reads while there are files to read, then ends once none has come
// for a while: a player that sits idle keeps neither the thread's stack nor the
// library's buffers resident. Called with the mutex held.
void TrackTags::startReader()
{
    shared_->reading = true;
    std::thread([shared = shared_] {
        pthread_setname_np(pthread_self(), ReaderThreadName);
        std::unique_lock lock(shared->mutex);
        const auto moreOrGone = [&] { return !shared->owner || !shared->queue.empty(); };
        const std::chrono::milliseconds linger{lingerMs.load()};
        while (shared->owner && (!shared->queue.empty() || shared->more.wait_for(lock, linger, moreOrGone))) {
            if (!shared->owner)
                break;
            const std::string path = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            const Tags tags = read(path, shared->artFolder);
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

void TrackTags::setLinger(std::chrono::milliseconds linger) { lingerMs.store(linger.count()); }

TrackTags::~TrackTags()
{
    std::lock_guard lock(shared_->mutex);
    shared_->owner = nullptr;
    shared_->queue.clear();
    shared_->more.notify_all();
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
        else
            shared_->more.notify_one();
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
