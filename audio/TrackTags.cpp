#include "TrackTags.h"

#include "FileHelpers.h"
#include "HeapTrim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mpg123.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// libmpg123 reads a version 2 tag whole into memory before it looks at its
// frames, so a tag holding a big picture would cost its size (or several
// times it, with the decoder reading the same file). A tag up to this size is
// handed over as it stands; a bigger one is cut down to the frames read here.
constexpr int64_t WholeTagAtMost = 256 * 1024;
// A text frame bigger than this is no title: left out of a cut-down tag.
constexpr uint32_t TextFrameAtMost = 64 * 1024;

ssize_t readFully(int fd, void *buf, size_t bytes, int64_t offset)
{
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd, static_cast<char *>(buf) + done, bytes - done, off_t(offset + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -1 : ssize_t(done);
        done += size_t(n);
    }
    return ssize_t(done);
}

uint32_t syncsafe(const unsigned char *b) { return uint32_t(b[0]) << 21 | uint32_t(b[1]) << 14 | uint32_t(b[2]) << 7 | b[3]; }
uint32_t bigEndian(const unsigned char *b, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

// The body of a version 2 tag, read in order, undoing the tag-wide
// unsynchronisation (an FF 00 pair stands for FF) of versions 2.2 and 2.3.
class TagBody {
public:
    TagBody(int fd, int64_t offset, int64_t bytes, bool unsync) : fd_(fd), at_(offset), end_(offset + bytes), unsync_(unsync) {}

    // Fills out with the next n bytes; false when the tag ends first.
    bool get(unsigned char *out, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            int c = next();
            if (c < 0)
                return false;
            if (unsync_ && c == 0xFF && peek() == 0)
                next();
            out[i] = static_cast<unsigned char>(c);
        }
        return true;
    }
    // Passes over n bytes: without reading them when the tag is stored plain.
    bool skip(uint64_t n)
    {
        if (!unsync_) {
            const int64_t buffered = int64_t(fill_ - pos_);
            if (int64_t(n) <= buffered) {
                pos_ += size_t(n);
                return true;
            }
            at_ += int64_t(n) - buffered;
            pos_ = fill_ = 0;
            return at_ <= end_;
        }
        unsigned char sink[4096];
        while (n > 0) {
            const size_t step = size_t(std::min<uint64_t>(n, sizeof sink));
            if (!get(sink, step))
                return false;
            n -= step;
        }
        return true;
    }

private:
    int peek()
    {
        if (pos_ == fill_ && !refill())
            return -1;
        return buffer_[pos_];
    }
    int next()
    {
        const int c = peek();
        if (c >= 0)
            ++pos_;
        return c;
    }
    bool refill()
    {
        const int64_t want = std::min<int64_t>(int64_t(sizeof buffer_), end_ - at_);
        if (want <= 0)
            return false;
        const ssize_t n = readFully(fd_, buffer_, size_t(want), at_);
        if (n <= 0)
            return false;
        at_ += n;
        pos_ = 0;
        fill_ = size_t(n);
        return true;
    }

    int fd_;
    int64_t at_, end_;   // the next byte to read into the buffer; the tag's end
    bool unsync_;
    unsigned char buffer_[65536];
    size_t pos_ = 0, fill_ = 0;
};

// A big version 2 tag at the file's start, cut down to its title, artist and
// album frames; `rest` is set to the file offset where the tag ends. Leaves
// both empty for a file without one, or with a tag small enough to read whole.
std::string compactTag(int fd, int64_t &rest)
{
    rest = 0;
    unsigned char h[10];
    if (readFully(fd, h, sizeof h, 0) != ssize_t(sizeof h) || std::memcmp(h, "ID3", 3) != 0 || h[3] < 2
        || h[3] > 4 || (h[6] | h[7] | h[8] | h[9]) & 0x80)
        return {};
    const int version = h[3];
    const int64_t size = syncsafe(h + 6);
    const bool footer = version == 4 && (h[5] & 0x10);
    if (10 + size <= WholeTagAtMost)
        return {};
    rest = 10 + size + (footer ? 10 : 0);
    // A compressed version 2.2 tag: libmpg123 does not read one either.
    if (version == 2 && (h[5] & 0x40))
        return {};

    // Version 2.4 marks unsynchronisation frame by frame (kept as it stands);
    // the older versions over the whole tag, undone here.
    TagBody body(fd, 10, size, version < 4 && (h[5] & 0x80));
    if (version > 2 && (h[5] & 0x40)) {   // an extended header: left out
        unsigned char e[4];
        if (!body.get(e, 4))
            return {};
        const uint32_t extended = version == 4 ? syncsafe(e) : bigEndian(e, 4);
        if (!body.skip(version == 4 ? std::max<uint32_t>(extended, 4) - 4 : extended))
            return {};
    }
    const size_t idBytes = version == 2 ? 3 : 4;
    const size_t headerBytes = version == 2 ? 6 : 10;
    static const char *const wanted[] = {"TT2", "TP1", "TAL", "TIT2", "TPE1", "TALB"};
    std::string frames;
    for (;;) {
        unsigned char f[10];
        if (!body.get(f, headerBytes))
            break;
        bool valid = true;
        for (size_t i = 0; i < idBytes; ++i)
            valid = valid && ((f[i] >= 'A' && f[i] <= 'Z') || (f[i] >= '0' && f[i] <= '9'));
        if (!valid)
            break;   // the padding after the last frame
        const uint32_t frameSize = version == 2 ? bigEndian(f + 3, 3) : version == 3 ? bigEndian(f + 4, 4) : syncsafe(f + 4);
        const std::string id(reinterpret_cast<const char *>(f), idBytes);
        const bool keep = frameSize <= TextFrameAtMost
                          && std::any_of(std::begin(wanted), std::end(wanted), [&](const char *w) { return id == w; });
        if (!keep) {
            if (!body.skip(frameSize))
                break;
            continue;
        }
        std::string data(frameSize, '\0');
        if (!body.get(reinterpret_cast<unsigned char *>(data.data()), frameSize))
            break;
        frames.append(reinterpret_cast<const char *>(f), headerBytes);
        frames += data;
    }
    std::string tag("ID3", 3);
    tag += char(version);
    tag += char(h[4]);
    // No unsynchronisation left (before 2.4), no extended header, no footer.
    tag += char(version == 4 ? h[5] & 0x80 : 0);
    const auto length = uint32_t(frames.size());
    for (int shift : {21, 14, 7, 0})
        tag += char((length >> shift) & 0x7F);
    return tag + frames;
}

// The file as libmpg123 is shown it: a cut-down tag, then the file from where
// the real tag ends.
struct TagStream {
    int fd;
    std::string head;
    int64_t rest;
    int64_t position = 0;
};

ssize_t readStream(void *handle, void *buf, size_t bytes)
{
    auto *s = static_cast<TagStream *>(handle);
    const auto headBytes = int64_t(s->head.size());
    if (s->position < headBytes) {
        const size_t n = size_t(std::min<int64_t>(int64_t(bytes), headBytes - s->position));
        std::memcpy(buf, s->head.data() + s->position, n);
        s->position += int64_t(n);
        return ssize_t(n);
    }
    ssize_t n;
    do
        n = ::pread(s->fd, buf, bytes, off_t(s->rest + s->position - headBytes));
    while (n < 0 && errno == EINTR);
    if (n > 0)
        s->position += n;
    return n;
}

off_t seekStream(void *handle, off_t offset, int whence)
{
    auto *s = static_cast<TagStream *>(handle);
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = s->position;
    } else if (whence == SEEK_END) {
        struct stat st {};
        if (::fstat(s->fd, &st) != 0)
            return -1;
        base = int64_t(s->head.size()) + st.st_size - s->rest;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    s->position = base + offset;
    return off_t(s->position);
}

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
    TagStream stream{fd, {}, 0};
    stream.head = compactTag(fd, stream.rest);
    if (mpg123_replace_reader_handle(mh, &readStream, &seekStream, nullptr) == MPG123_OK
        && mpg123_open_handle(mh, &stream) == MPG123_OK) {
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
