#pragma once
#include "server/storage/file_tree.h"
#include "server/storage/media_hooks.h"
#include "server/storage/replacement_notes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QFuture>
#include <QHash>
#include <QSet>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

// Logical paths of one user mapped onto the storage root, and every file operation
// on them: listing, reading, writing, copying, moving, trash, favorites, thumbnails.
// All knowledge lives in the file system; the only state is the lock around the
// per-user list files. Operations may run on any thread at once.
//
// Errors: an optional out-text, written only on failure, holding a lower_snake_case
// code. `admin` is the caller's administrator flag.
class FileService {
public:
    FileService() = default;
    FileService(const FileService&) = delete;
    FileService& operator=(const FileService&) = delete;

    // Also starts removing, on the pool, what a killed run left in the storage tree: all of it
    // at start-up, only what is stale when `serving` (a storage-root change while requests run).
    void init(bool serving = false);
    // Returns once that removal is over.
    void waitForLeftoverSweep();
    // At start-up, after that removal and before anything listens: each replacing upload noted
    // and left between its whole file and the swap takes its target's place, the present file
    // going into the uploader's trash; where that cannot be, the new file goes into the trash.
    void finishReplacementsCutShort();
    // Why the start must not act on a replacing upload's note; empty when it may.
    QString replacementNoteFault(const NotedReplacement& noted) const;
    // The file a replacing upload to `uploadPath` (resolved) stands in for: `replaces` resolved
    // for the user, a file or nothing in the same folder. Empty, with an error, otherwise.
    QString replacedBy(const QString& user, const QString& replaces, const QString& uploadPath, QString* error = nullptr,
                       bool admin = false) const;
    void setMediaHooks(const MediaHooks& hooks);
    // The account names, for telling the users' own folders in homes and backup from other
    // items there. Unset, every folder there counts as a user's own.
    void setAccountNames(std::function<QStringList()> names);
    // `isLogicalRootFolder` with those names.
    bool isProtectedFolder(const QString& absolutePath) const;

    // Logical paths.
    QString resolvePath(const QString& user, const QString& logicalPath, QString* error = nullptr, bool admin = false) const;
    // The same for putting an item back where it was taken from (the trash's restore): its own
    // old name comes back byte for byte, even one no new item may take (a control character).
    QString resolveFormerPath(const QString& user, const QString& logicalPath, QString* error = nullptr,
                              bool admin = false) const;
    QString resolveStoragePath(const QString& relativePath, QString* error = nullptr) const;
    QString toLogicalPath(const QString& user, const QString& absolutePath) const;

    // Folders and files.
    QJsonArray listDirectory(const QString& user, const QString& path, QString* error = nullptr, bool admin = false,
                             bool deepSize = false) const;
    // The same entries before any JSON is made of them, sorted; a folder's size is its deep
    // size when asked. With `shown`, which gives from the number of entries the first shown and
    // how many, only those have their size and time read (a page of a large folder costs a
    // page's reads); an entry among them gone meanwhile leaves the list.
    using ShownRange = std::function<std::pair<int, int>(int entries)>;
    FolderItems listDirectoryItems(const QString& user, const QString& path, QString* error = nullptr,
                                   bool admin = false, bool deepSize = false,
                                   const ShownRange& shown = ShownRange()) const;
    QJsonArray listStorageDirectory(const QString& relativePath, bool foldersOnly, QString* error = nullptr) const;
    bool makeDirectory(const QString& user, const QString& path, QString* error = nullptr, bool admin = false) const;
    bool makeStorageDirectory(const QString& relativePath, QString* error = nullptr) const;
    QByteArray readFile(const QString& user, const QString& path, QString* error = nullptr, bool admin = false) const;
    bool writeFile(const QString& user, const QString& path, const QByteArray& bytes, QString* error = nullptr,
                   bool admin = false) const;
    qint64 fileSize(const QString& user, const QString& path, QString* error = nullptr, bool admin = false) const;
    bool copy(const QString& user, const QString& from, const QString& to, QString* error = nullptr, bool admin = false) const;
    bool move(const QString& user, const QString& from, const QString& to, QString* error = nullptr, bool admin = false);
    // Rename, or copy and delete across volumes (the copy takes the destination's name only
    // once complete, so a failed one leaves nothing there). When the source cannot be removed
    // completely after a full copy, the copy stays, the result is true and
    // `sourceLeftBehind` is set (nothing exists only in a deleted place). A copy takes as
    // long as the data: callers run on a pool thread.
    bool moveItem(const QString& source, const QString& destination, QString* error = nullptr,
                  bool* sourceLeftBehind = nullptr) const;
    void notePathMoved(const QString& user, const QString& sourceAbsolute, const QString& destinationAbsolute,
                       QString* sourceLogical = nullptr, QString* destinationLogical = nullptr);
    QJsonObject storageUsage() const;

    // Favorites.
    QJsonObject addFavorite(const QString& user, const QString& path, bool admin = false);
    QJsonObject removeFavorites(const QString& user, const QStringList& paths);
    QJsonObject listFavorites(const QString& user);
    void repointFavorites(const QString& user, const QString& oldPath, const QString& newPath);
    void dropFavoritesUnder(const QString& user, const QString& path);

    // Trash. An item written into while it was copied to the trash's disk stays whole where it
    // was: "trash_failed" with errno EBUSY.
    bool deleteToTrash(const QString& user, const QString& path, QString* error = nullptr, bool admin = false);
    bool moveToTrash(const QString& user, const QString& logicalPath, const QString& absolutePath, QString* error = nullptr);
    bool trashAbsolutePath(const QString& user, const QString& absolutePath, QString* logicalPath = nullptr,
                           QString* error = nullptr);
    QJsonObject listTrash(const QString& user);
    QJsonObject restoreFromTrash(const QString& user, const QStringList& ids, bool admin = false);
    QJsonObject purgeTrash(const QString& user, const QStringList& ids);
    static QString metaFilePath(const QString& kind, const QString& user);
    // After the storage root moved: trash entries recorded by their absolute place under the
    // old root name the same place under the new one. Returns how many entries changed.
    int relocateTrashRoot(const QString& oldRoot, const QString& newRoot);
    // At start, before any request: every user's trash list and trash folder are made to agree.
    // An entry whose item is gone (restored, purged, or never moved in before a kill) goes; an
    // item without an entry gets one. Nothing under a missing root. Returns how many changed.
    int reconcileTrash();

    // Thumbnails. A crop is used only when w, h > 0.02 and 0 <= x, y < 1.
    QByteArray thumbnail(const QString& user, const QString& path, int edge, QString* contentType = nullptr,
                         QString* error = nullptr, bool admin = false, float cropX = -1, float cropY = -1,
                         float cropW = -1, float cropH = -1) const;
    bool hasFreshThumbnail(const QString& user, const QString& path, int edge, bool admin = false) const;

private:
    enum class NameRule { NewNames, FormerNames };
    QString resolveWithBase(const QString& user, const QString& logicalPath, bool admin, QString* base,
                            QString* error, NameRule rule = NameRule::NewNames) const;
    bool isVideo(const QString& path) const;
    bool needsMediaDecoder(const QString& path) const;
    // The trash list's entries by `trashIdKey` of their ids, read once for a whole batch.
    QHash<QString, QJsonObject> trashEntriesById(const QString& user) const;
    // Drops the entries with these id keys in one write; false when that write fails.
    bool dropTrashEntries(const QString& user, const QSet<QString>& idKeys);
    // The user's trash list. When the list file is damaged (it has been kept aside), the
    // entries are rebuilt from the items in the user's trash folder and written at once.
    // Callers hold the meta mutex.
    QJsonArray readTrashLocked(const QString& user) const;
    int reconcileTrashLocked(const QString& user);
    // Keeps the room on the trash lists' disk that lets a delete go through when it is full.
    void keepTrashRoom() const;

    mutable QMutex metaMutex_;
    MediaHooks media_;
    std::function<QStringList()> accountNames_;
    QFuture<void> leftoverSweep_;
};

// Thumbnail callers waiting now for the same thumbnail that another caller makes (tests).
int thumbnailCallersJoinedForTests();

// The hidden trash folder of the storage root and one user's folder in it.
QString trashRootDir();
QString userTrashDir(const QString& user);
// The trash folder's name as an entry of the storage root (in any case): listings of the
// storage root leave it out.
bool isTrashFolderName(const QString& name);

// The folders that logical roots map onto: the storage root, homes, public, media,
// backup and every user's own folder in homes and backup. They are never deleted,
// moved, renamed or copied as a whole. With `accountNames`, a folder in homes or backup
// is a user's own only when named after one of them; without, every folder there is.
bool isLogicalRootFolder(const QString& absolutePath, const QStringList* accountNames = nullptr);

// Picture kinds by the end of the lower-cased path.
bool isImageSuffix(const QString& path);
