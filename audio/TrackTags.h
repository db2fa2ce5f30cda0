#pragma once
// What an MP3 file's ID3 tags (version 2, else version 1) say about it, read
// with libmpg123: title, artist, album, track number, album artist, genres,
// and a picture of the tag stored as a file for the desktop to show. Reading
// may wait on the disk, so the window asks a TrackTags, which reads (and
// stores the picture) on a thread of its own and keeps what it found per path.
//
// Pictures: of a tag's pictures at most one is read into memory, the front
// cover (else the first), and only when it is no bigger than PictureAtMost; a
// bigger one is passed over unread, so that reading tags costs a few kilobytes
// however big the tag's pictures are (Id3v2Walk finds it and hands libmpg123
// a big tag cut down). It is kept in the art folder under a name made of a
// hash of its bytes, so a picture shared by an album's tracks is stored once
// (ArtStore).
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

class TrackTags : public QObject {
    Q_OBJECT
public:
    struct Tags {
        QString title;  // empty when the file names none
        QString artist;
        QString album;
        int trackNumber = 0;    // 0 when the file names none; "3/12" gives 3
        QStringList albumArtists;
        QStringList genres;     // references to version 1's list by name: "(17)" is "Rock"
        std::string artPath;    // the stored picture, absolute; empty when there is none
        bool operator==(const Tags &) const = default;
    };

    // Reads the tags of one file; blocks on the disk. Any thread. A file that
    // cannot be opened or holds no tags gives empty fields. A field found in
    // both versions is taken from version 2 (UTF-8 after libmpg123's
    // conversion); version 1 text is taken as Latin-1. Version 1 gives no
    // genre and no picture, and its track number only as version 1.1 stores it.
    //
    // The tag's picture (JPEG or PNG, by its first bytes, else by its MIME
    // type) is written into `artFolder`, which is created when missing, as a
    // new file only when no file of that name and size is there yet, and
    // atomically (a temporary file renamed), so that a reader never sees part
    // of one: ArtStore::store(). An empty `artFolder` leaves pictures alone.
    static Tags read(const std::string &path, const std::string &artFolder);

    // The biggest picture read: a tag may hold hundreds of megabytes of them,
    // and the desktop shows a thumbnail. 8 MB is far beyond any cover art.
    static constexpr size_t PictureAtMost = 8 << 20;

    // Construct, call and destroy on the UI thread. Pictures go to the
    // ArtStore::folder() of the environment at construction.
    explicit TrackTags(QObject *parent = nullptr);
    // Returns at once; a reading still under way is left to finish on its own.
    ~TrackTags() override;

    // Never blocks: the tags when they have been read; otherwise nothing, and
    // the file is queued for reading (once), after which ready() is emitted on
    // this object's thread.
    std::optional<Tags> lookup(const std::string &path);

    // The reading thread's name, as process lists show it. The thread runs
    // while there are files to read, and a few seconds on in case more come
    // (a list of short tracks asks for one a second).
    static constexpr const char *ReaderThreadName = "corvanta-tags";
    // How long it waits for another file (10 s); for tests. Any thread.
    static void setLinger(std::chrono::milliseconds linger);

signals:
    void ready();

private:
    struct Shared;
    void arrived(const std::string &path, const Tags &tags);
    void startReader();

    std::shared_ptr<Shared> shared_;
    std::unordered_map<std::string, Tags> known_;
    std::unordered_set<std::string> asked_;
};
