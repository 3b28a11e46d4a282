#pragma once
#include "server/http/chunked_body.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// A folder's PROPFIND listing, made a chunk at a time as its reader takes it: the folder is read
// once for its entries' names, dot files included (only the service's own, the storage root's
// ".trash" and temporaries of unfinished writes, are left out), folders first, then by name; the
// facts of each entry are read as its chunk is written. A folder of any size is listed within the
// memory its names take. An entry that is gone by the time its chunk is made, or a link that
// leads nowhere, is left out. The folder stays open until the listing ends.
class DavFolderListing : public ChunkedBody, public std::enable_shared_from_this<DavFolderListing> {
public:
    // How a chunk is made off the Qt thread: `make` runs on a pool, `ready` then on the Qt thread.
    using Maker = std::function<void(std::function<QByteArray()> make, ChunkedBody::Ready ready)>;

    // Reads the folder's names; null when it cannot be opened, or once `abandoned` turns true.
    // `head` goes out first (the document's head and the folder's own element), then an element
    // for each entry under `escapedFolderHref`, then `tail`.
    static std::shared_ptr<DavFolderListing> open(const QString& folder, QByteArray head, QByteArray escapedFolderHref,
                                                  QByteArray tail, const std::atomic<bool>* abandoned);
    ~DavFolderListing() override;

    // Where its chunks are made; without one they are made at once, on the caller's thread.
    void setMaker(Maker maker) { maker_ = std::move(maker); }
    // The next chunk, made here; empty once the document is complete or abandoned.
    QByteArray nextChunk();
    // Entries listed (those whose facts are still to read included).
    int size() const { return int(entries_.size()); }

    void makeNext(Ready ready) override;
    void abandon() override { abandoned_ = true; }
    qint64 heldBytes() const override;

private:
    struct Entry {
        quint32 offset; // of the name in `names_`
        quint16 length;
        bool isFolder;
        bool utf8; // the name reads back as it is spelt
    };
    // Folders first, then by name in the order of the names' UTF-16 text, as the rest of the system sorts.
    bool before(const Entry& a, const Entry& b) const;
    DavFolderListing() = default;
    bool read(const std::atomic<bool>* abandoned);
    QByteArray nameOf(const Entry& entry) const { return names_.mid(int(entry.offset), entry.length); }

    QString folder_;
    int fd_ = -1;
    QByteArray head_;
    QByteArray escapedFolderHref_;
    QByteArray tail_;
    QByteArray names_; // every entry's name as the disk spells it, one after the other
    std::vector<Entry> entries_;
    size_t next_ = 0;
    bool headSent_ = false;
    bool tailSent_ = false;
    std::atomic<bool> abandoned_{false};
    Maker maker_;
};
