#include "server/sharing/dav_listing.h"

#include "common/paths.h"
#include "server/sharing/dav_xml.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_service.h"
#include "server/storage/path_text.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A chunk is at least this large: a few hundred entries, one round of the pool each.
constexpr int kChunkBytes = 131072;

bool isAscii(const char* name, int length)
{
    for (int at = 0; at < length; ++at) {
        if (uchar(name[at]) >= 0x80)
            return false;
    }
    return true;
}

// Whether the entry is a folder, following a link; false for one that leads nowhere or is gone.
bool entryKind(int folderFd, const dirent* entry, bool* isFolder)
{
    if (entry->d_type == DT_DIR || entry->d_type == DT_REG) {
        *isFolder = entry->d_type == DT_DIR;
        return true;
    }
    struct stat info {};
    if (::fstatat(folderFd, entry->d_name, &info, 0) != 0)
        return false;
    *isFolder = S_ISDIR(info.st_mode);
    return true;
}
} // namespace

std::shared_ptr<DavFolderListing> DavFolderListing::open(const QString& folder, QByteArray head,
                                                         QByteArray escapedFolderHref, QByteArray tail,
                                                         const std::atomic<bool>* abandoned)
{
    std::shared_ptr<DavFolderListing> listing(new DavFolderListing);
    listing->folder_ = folder;
    listing->head_ = std::move(head);
    listing->escapedFolderHref_ = std::move(escapedFolderHref);
    listing->tail_ = std::move(tail);
    if (!listing->read(abandoned))
        return nullptr;
    return listing;
}

DavFolderListing::~DavFolderListing()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DavFolderListing::read(const std::atomic<bool>* abandoned)
{
    fd_ = ::open(QFile::encodeName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    const int listFd = ::dup(fd_); // closedir closes the descriptor it reads
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    const bool inStorageRoot = cleanAbsolutePath(folder_) == cleanAbsolutePath(storageRoot());
    while (const dirent* entry = ::readdir(dir)) {
        if (abandoned && *abandoned)
            break;
        const char* raw = entry->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0)
            continue;
        // A dot file is a member's like any other; only the service's own entries stay out.
        if (raw[0] == '.') {
            const QString name = QFile::decodeName(raw);
            if (isCrashLeftoverName(name) || (inStorageRoot && isTrashFolderName(name)))
                continue;
        }
        bool isFolder = false;
        if (!entryKind(fd_, entry, &isFolder))
            continue;
        const int length = int(std::strlen(raw));
        const bool utf8 = isAscii(raw, length) || QFile::encodeName(QFile::decodeName(raw)) == raw;
        entries_.push_back(Entry{quint32(names_.size()), quint16(length), isFolder, utf8});
        names_.append(raw, length);
    }
    ::closedir(dir);
    if (abandoned && *abandoned)
        return false;
    names_.squeeze();
    entries_.shrink_to_fit();
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
    return true;
}

bool DavFolderListing::before(const Entry& a, const Entry& b) const
{
    if (a.isFolder != b.isFolder)
        return a.isFolder;
    if (!a.utf8 || !b.utf8)
        return QFile::decodeName(nameOf(a)) < QFile::decodeName(nameOf(b));
    // UTF-8 in byte order is the order of code points; UTF-16 differs only where a character past
    // U+FFFF (a surrogate pair, from U+D800) meets one from U+E000 to U+FFFF.
    const uchar* x = reinterpret_cast<const uchar*>(names_.constData() + a.offset);
    const uchar* y = reinterpret_cast<const uchar*>(names_.constData() + b.offset);
    const int common = std::min(a.length, b.length);
    int at = 0;
    while (at < common && x[at] == y[at])
        ++at;
    if (at == common)
        return a.length < b.length;
    int start = at; // where the differing character begins, the same in both
    while (start > 0 && (x[start] & 0xC0) == 0x80)
        --start;
    const bool xPair = x[start] >= 0xF0;
    const bool yPair = y[start] >= 0xF0;
    if (xPair != yPair && (xPair ? y[start] : x[start]) >= 0xEE)
        return xPair;
    return x[at] < y[at];
}

QByteArray DavFolderListing::nextChunk()
{
    QByteArray out;
    if (abandoned_ || tailSent_)
        return out;
    out.reserve(kChunkBytes + 1024);
    if (!headSent_) {
        out += head_;
        headSent_ = true;
    }
    while (next_ < entries_.size() && out.size() < kChunkBytes) {
        if (abandoned_)
            return QByteArray();
        const QByteArray raw = nameOf(entries_[next_++]);
        // The entry is read by the name as the rest of the system spells it: a name that does
        // not survive decoding is read under its decoded form, as a path would be.
        const QString name = QFile::decodeName(raw);
        const QByteArray encoded = isAscii(raw.constData(), raw.size()) ? raw : QFile::encodeName(name);
        DavItemFacts facts;
        if (readDavEntryFacts(fd_, folder_, name, encoded, &facts))
            appendChildResponse(out, escapedFolderHref_, facts);
    }
    if (next_ >= entries_.size()) {
        out += tail_;
        tailSent_ = true;
        // Nothing more is read: the folder and the names go now, not when the reader is done.
        ::close(fd_);
        fd_ = -1;
        names_ = QByteArray();
        entries_ = std::vector<Entry>();
    }
    return out;
}

void DavFolderListing::makeNext(Ready ready)
{
    if (!maker_) {
        ready(nextChunk());
        return;
    }
    // The chunk is made off the Qt thread; the listing lives until it is.
    std::weak_ptr<DavFolderListing> weak = weak_from_this();
    maker_([weak] {
        const std::shared_ptr<DavFolderListing> listing = weak.lock();
        return listing ? listing->nextChunk() : QByteArray();
    }, std::move(ready));
}

qint64 DavFolderListing::heldBytes() const
{
    return names_.capacity() + qint64(entries_.capacity() * sizeof(Entry)) + head_.size() + tail_.size();
}
