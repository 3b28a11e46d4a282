#include "server/storage/file_tree.h"
#include "common/atomic_file.h"
#include "server/storage/crash_leftovers.h"

#include "server/storage/file_name_bytes.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const char kMovingSuffix[] = ".moving";
constexpr int kMovingIdDigits = 32;
// "." + stem + "." + 32 hex digits + suffix stays within the 255-byte name limit.
constexpr int kMaxMovingStemBytes = 100;
constexpr size_t kDirentBufferBytes = 16384;
// A folder's size is about this many bytes an entry on the usual file systems (ext4, btrfs,
// xfs, tmpfs); the list of a folder's entries is made room for from it, up to the bound.
constexpr qint64 kFolderBytesPerEntry = 24;
constexpr qint64 kMaxEntriesForeseen = 4 * 1024 * 1024;
constexpr qint64 kNameBytesForeseen = 24; // with its zero byte
const QDir::Filters kEverything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;


// "." and "..", and the temporaries of uploads, deltas and moves: the service's, not a member's.
bool isUnlisted(const char* name)
{
    if (name[0] != '.')
        return false;
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || isCrashLeftoverName(QFile::decodeName(name));
}

// Adds `name` to the folder's names block.
FolderItem withName(FolderItems* items, const char* name)
{
    FolderItem item;
    item.nameAt = items->names.size();
    item.nameSize = int(std::strlen(name));
    items->names.append(name, item.nameSize + 1); // with its zero byte
    return item;
}

// The entry as a listing shows it (dot files too), unless it is the service's own, a broken
// link or neither file nor folder.
void appendVisibleItem(int folderFd, const char* name, unsigned char type, bool foldersOnly, bool factsLater,
                       FolderItems* items)
{
    if (isUnlisted(name))
        return;
    if (factsLater && (type == DT_DIR || (type == DT_REG && !foldersOnly))) {
        FolderItem item = withName(items, name);
        item.isDir = type == DT_DIR;
        item.factsRead = false;
        items->items.append(item);
        return;
    }
    if (type != DT_UNKNOWN && type != DT_LNK && type != DT_DIR && type != DT_REG)
        return; // devices, pipes and sockets
    struct stat info;
    bool isLink = type == DT_LNK;
    if (type == DT_UNKNOWN) {
        if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        isLink = S_ISLNK(info.st_mode);
    }
    if (::fstatat(folderFd, name, &info, 0) != 0)
        return; // gone meanwhile, or a broken link
    const bool isDir = S_ISDIR(info.st_mode);
    if (!isDir && (foldersOnly || !S_ISREG(info.st_mode)))
        return; // devices, pipes and sockets
    FolderItem item = withName(items, name);
    item.isDir = isDir;
    item.isSymLink = isLink;
    item.size = isDir ? 0 : qint64(info.st_size);
    item.mtime = info.st_mtim.tv_sec;
    items->items.append(item);
}

} // namespace

QString movingPrefix(const QString& targetName)
{
    return QLatin1Char('.') + leadingWithinUtf8Bytes(targetName, kMaxMovingStemBytes) + QLatin1Char('.');
}

bool isMovingLeftover(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'), -int(sizeof kMovingSuffix));
    return name.startsWith(QLatin1Char('.')) && dot > 0
           && isNameWithHexId(name, name.left(dot + 1), kMovingIdDigits, QLatin1String(kMovingSuffix));
}

namespace {
int renameWithoutReplacing(const QByteArray& from, const QByteArray& to, const QString& destination)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the no-replace flag: check, then rename.
    if (entryExists(destination))
        return EEXIST;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}
} // namespace

int renameEntry(const QString& source, const QString& destination)
{
    const int failure = renameWithoutReplacing(QFile::encodeName(source), QFile::encodeName(destination), destination);
    if (failure != 0)
        return failure;
    // Both folders on disk: a power cut must not bring back a deleted item or lose a moved one.
    const QString from = QFileInfo(source).absolutePath();
    const QString to = QFileInfo(destination).absolutePath();
    syncFolder(to);
    if (from != to)
        syncFolder(from);
    return 0;
}

bool isIntoSelf(const QString& source, const QString& destination)
{
    if (isSymLinkEntry(source) || !QFileInfo(source).isDir())
        return false;
    const QString canonicalSource = QFileInfo(source).canonicalFilePath();
    if (canonicalSource.isEmpty())
        return false;
    const QString cleaned = cleanAbsolutePath(destination);
    const QString resolved = resolvedPathOf(destination);
    return isSameOrUnder(cleaned, canonicalSource) || isSameOrUnder(cleaned, cleanAbsolutePath(source))
        || (!resolved.isEmpty() && isSameOrUnder(resolved, canonicalSource));
}

namespace {
// Removes what the folder open as `folderFd` holds, by the names' bytes as the disk holds them
// (whatever their encoding), links as links; goes on past a failure so as much as can go goes.
void removeFolderContent(int folderFd)
{
    DIR* dir = ::fdopendir(::dup(folderFd));
    if (!dir)
        return;
    QVector<QByteArray> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    for (const QByteArray& name : names) {
        if (::unlinkat(folderFd, name.constData(), 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        const int inner = ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            continue;
        removeFolderContent(inner);
        ::close(inner);
        ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR);
    }
}
} // namespace

bool removeItem(const QString& path)
{
    if (!entryExists(path))
        return true;
    if (isSymLinkEntry(path) || !QFileInfo(path).isDir())
        return QFile::remove(path);
    const QByteArray encoded = QFile::encodeName(path);
    const int folderFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd >= 0) {
        removeFolderContent(folderFd);
        ::close(folderFd);
    }
    ::rmdir(encoded.constData());
    return !entryExists(path);
}

qint64 deepSize(const QString& folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isFile())
            total += info.size();
    }
    return total;
}

bool FolderItems::isAsciiName(const FolderItem& item) const
{
    const char* name = nameOf(item);
    for (int at = 0; at < item.nameSize; ++at) {
        if (uchar(name[at]) >= 0x80)
            return false;
    }
    return true;
}

QString FolderItems::decodedName(const FolderItem& item) const { return QFile::decodeName(nameBytes(item)); }

bool readItemFacts(int folderFd, const char* name, FolderItem* item)
{
    struct stat info;
    if (::fstatat(folderFd, name, &info, 0) != 0)
        return false;
    if (!item->isDir) // a folder's size stays as it is: 0, or its deep size
        item->size = qint64(info.st_size);
    item->mtime = info.st_mtim.tv_sec;
    item->factsRead = true;
    return true;
}

FolderItems readFolderItems(int folderFd, bool foldersOnly, bool factsLater)
{
    FolderItems items;
    // Room for about as many entries as the folder's own size holds: a list grown by doubling
    // would copy itself into new memory a score of times for a large folder. Room never used
    // is never touched, so it costs nothing.
    struct stat folder;
    if (::fstat(folderFd, &folder) == 0 && folder.st_size > 0) {
        const qint64 foreseen = std::min<qint64>(folder.st_size / kFolderBytesPerEntry, kMaxEntriesForeseen);
        items.items.reserve(int(foreseen));
        items.names.reserve(int(foreseen * kNameBytesForeseen));
    }
    // getdents64 on the descriptor itself: no DIR stream to set up for one pass.
    alignas(struct dirent64) char buffer[kDirentBufferBytes];
    for (;;) {
        const ssize_t filled = ::getdents64(folderFd, buffer, sizeof buffer);
        if (filled <= 0)
            break;
        for (ssize_t at = 0; at < filled;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            appendVisibleItem(folderFd, entry->d_name, entry->d_type, foldersOnly, factsLater, &items);
        }
    }
    return items;
}

namespace {
// An ASCII name's place: folders first, then the name's first 16 bytes read as two numbers,
// which settle most comparisons without reaching the name itself, then the rest of its bytes.
struct AsciiSortKey {
    quint64 first = 0;  // bytes 0-7, the first the highest; 0 past the name's end
    quint64 second = 0; // bytes 8-15
    const char* bytes = nullptr;
    int size = 0;
    int index = 0; // the item's place before sorting
    bool isDir = false;

    static quint64 bytesAt(const char* name, int size, int from)
    {
        quint64 value = 0;
        for (int at = from; at < from + 8; ++at)
            value = (value << 8) | (at < size ? uchar(name[at]) : 0u);
        return value;
    }

    static AsciiSortKey of(const FolderItems& items, const FolderItem& item, int index)
    {
        AsciiSortKey key;
        key.bytes = items.nameOf(item);
        key.size = item.nameSize;
        key.first = bytesAt(key.bytes, key.size, 0);
        key.second = bytesAt(key.bytes, key.size, 8);
        key.index = index;
        key.isDir = item.isDir;
        return key;
    }

    // No name holds a zero byte: equal numbers mean the same bytes, or both names ended there.
    bool operator<(const AsciiSortKey& other) const
    {
        if (isDir != other.isDir)
            return isDir;
        if (first != other.first)
            return first < other.first;
        if (second != other.second)
            return second < other.second;
        const int common = std::min(size, other.size);
        const int order = common > 16 ? std::memcmp(bytes + 16, other.bytes + 16, size_t(common - 16)) : 0;
        return order != 0 ? order < 0 : size < other.size;
    }
};

// Moves each item to its key's place, cycle by cycle; the keys are used up.
void placeInOrder(QVector<FolderItem>* items, std::vector<AsciiSortKey>* keys)
{
    FolderItem* data = items->data();
    AsciiSortKey* order = keys->data();
    for (int start = 0; start < int(keys->size()); ++start) {
        if (order[start].index == start)
            continue;
        FolderItem held = std::move(data[start]);
        for (int at = start;;) {
            const int from = order[at].index;
            order[at].index = at; // placed
            if (from == start) {
                data[at] = std::move(held);
                break;
            }
            data[at] = std::move(data[from]);
            at = from;
        }
    }
}
} // namespace

void sortFolderItems(FolderItems* folder)
{
    QVector<FolderItem>* items = &folder->items;
    const bool ascii = std::all_of(items->cbegin(), items->cend(),
                                   [folder](const FolderItem& item) { return folder->isAsciiName(item); });
    if (ascii) {
        // ASCII bytes compare as their characters do. The keys are sorted, then the items put
        // in their order in place: a large folder's items are not copied into a second list.
        std::vector<AsciiSortKey> keys;
        keys.reserve(size_t(items->size()));
        for (int index = 0; index < items->size(); ++index)
            keys.push_back(AsciiSortKey::of(*folder, items->at(index), index));
        std::sort(keys.begin(), keys.end());
        placeInOrder(items, &keys);
        return;
    }
    struct Keyed {
        QString name;
        FolderItem item;
    };
    QVector<Keyed> keyed;
    keyed.reserve(items->size());
    for (const FolderItem& item : *items)
        keyed.append(Keyed{folder->decodedName(item), item});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.item.isDir != b.item.isDir)
            return a.item.isDir;
        return a.name < b.name;
    });
    for (int index = 0; index < keyed.size(); ++index)
        (*items)[index] = keyed[index].item;
}

QVector<FolderEntry> visibleEntries(const QString& folder, bool foldersOnly)
{
    QVector<FolderEntry> entries;
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (folderFd < 0)
        return entries;
    FolderItems items = readFolderItems(folderFd, foldersOnly);
    ::close(folderFd);
    sortFolderItems(&items);
    entries.reserve(items.items.size());
    for (const FolderItem& item : items.items) {
        FolderEntry entry;
        entry.name = items.decodedName(item);
        entry.path = folder + QLatin1Char('/') + entry.name;
        entry.isDir = item.isDir;
        entry.isSymLink = item.isSymLink;
        entry.size = item.size;
        entry.mtime = isoSecondsUtc(item.mtime);
        entries.append(entry);
    }
    return entries;
}

QString lowerSuffix(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

QString isoSecondsUtc(time_t seconds)
{
    char text[kIsoSecondsLength];
    const int length = writeIsoSecondsUtc(seconds, text);
    return length == 0 ? QString() : QString::fromLatin1(text, length);
}

bool isEmptyFolder(const QString& folder)
{
    return QDir(folder).entryList(kEverything, QDir::Unsorted).isEmpty();
}

QString outermostMissingFolder(const QString& path)
{
    QString missing;
    for (QString folder = QDir::cleanPath(path); !QFileInfo::exists(folder) && folder != QDir::rootPath();
         folder = QFileInfo(folder).path())
        missing = folder;
    return missing;
}

void removeEmptyFoldersUpTo(const QString& path, const QString& outermost)
{
    const QString top = QDir::cleanPath(outermost);
    if (outermost.isEmpty() || !isSameOrUnder(QDir::cleanPath(path), top))
        return;
    for (QString folder = QDir::cleanPath(path); isSameOrUnder(folder, top); folder = QFileInfo(folder).path()) {
        if (!QDir().rmdir(folder))
            return;
    }
}
