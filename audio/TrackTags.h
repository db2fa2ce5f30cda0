#pragma once
// The title, artist and album an MP3 file names in its ID3 tags (version 2,
// else version 1), read with libmpg123. Reading may wait on the disk, so the
// window asks a TrackTags, which reads on a thread of its own and keeps what it
// found per path. A tag's pictures are never read into memory: however big
// they are, reading tags costs a few kilobytes.
#include <QObject>
#include <QString>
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
        bool operator==(const Tags &) const = default;
    };

    // Reads the tags of one file; blocks on the disk. Any thread. A file that
    // cannot be opened or holds no tags gives empty fields. A field found in
    // both versions is taken from version 2 (UTF-8 after libmpg123's
    // conversion); version 1 text is taken as Latin-1.
    static Tags read(const std::string &path);

    // Construct, call and destroy on the UI thread.
    explicit TrackTags(QObject *parent = nullptr);
    // Returns at once; a reading still under way is left to finish on its own.
    ~TrackTags() override;

    // Never blocks: the tags when they have been read; otherwise nothing, and
    // the file is queued for reading (once), after which ready() is emitted on
    // this object's thread.
    std::optional<Tags> lookup(const std::string &path);

    // The reading thread's name, as process lists show it. The thread runs
    // only while there are files to read.
    static constexpr const char *ReaderThreadName = "corvanta-tags";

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
