#include "server/storage/file_index.h"

#include "common/paths.h"
#include "common/storage_mark.h"
#include "platform/tree_watch.h"
#include "server/accounts/user_names.h"
#include "server/storage/crash_leftovers.h"
#include "server/storage/file_tree.h"
#include "server/storage/path_text.h"
#include "server/storage/resolved_path.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A member's home or backup folder is walked and listed only where its name puts it below the
// storage root; a missing one holds nothing anyway.
bool memberAreaLiesWhereNamed(const QString& folder)
{
    return !entryExists(folder) || liesWhereNamedUnder(cleanAbsolutePath(folder), storageRoot());
}

const int kScanDelayMs = 800;
// A writer that never pauses must not keep the walk waiting: a change waits at most this long.
const int kScanMaxWaitMs = 2000;
// Folders watched at most; the kernel's own limit may set fewer.
const std::size_t kMaxWatches = 65536;
const int kFullPassMs = 120000;
// A search waits this long at most for a change told to its areas to be walked: the longest a
// change waits, and a walk.
const int kSearchWaitMs = kScanMaxWaitMs + 3000;
const int kMaxEntriesPerScope = 100000;
// A walk of this many entries replaces as many in the index: the allocator keeps the ones freed
// unless asked to give them back.
const int kTrimAfterEntries = 50000;
const QString kHomeKind = QStringLiteral("home");
const QString kBackupKind = QStringLiteral("backup");

QString userKey(const QString& user) { return user.trimmed().toLower(); }

// Tests lower the cap with KOVA_TEST_INDEX_SCOPE_CAP rather than filling a folder with the real
// number of entries; nothing raises it.
int entryCap()
{
    bool ok = false;
    const int lowered = qEnvironmentVariableIntValue("KOVA_TEST_INDEX_SCOPE_CAP", &ok);
    return ok && lowered > 0 && lowered < kMaxEntriesPerScope ? lowered : kMaxEntriesPerScope;
}

// Tests lower the number of folders watched with KOVA_TEST_INDEX_WATCH_CAP.
std::size_t watchCap()
{
    bool ok = false;
    const int lowered = qEnvironmentVariableIntValue("KOVA_TEST_INDEX_WATCH_CAP", &ok);
    const std::size_t cap = platform::TreeWatch::boundedByKernel(kMaxWatches);
    return ok && lowered >= 0 && std::size_t(lowered) < cap ? std::size_t(lowered) : cap;
}

// Tests that measure something else put the periodic full pass off with
// KOVA_TEST_INDEX_FULL_PASS_MS; nothing brings it nearer.
int fullPassMs()
{
    bool ok = false;
    const int later = qEnvironmentVariableIntValue("KOVA_TEST_INDEX_FULL_PASS_MS", &ok);
    return ok && later > kFullPassMs ? later : kFullPassMs;
}

// Names match as the same text however their accents were composed (a Mac writes NFD).
QString matchText(const QString& text) { return text.normalized(QString::NormalizationForm_C).toLower(); }

bool isUnder(const QString& path, const QString& root)
{
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

QJsonObject itemOf(const FileIndexEntry& entry)
{
    QJsonObject item;
    item.insert(QStringLiteral("name"), entry.name);
    item.insert(QStringLiteral("isDir"), entry.isDir);
    item.insert(QStringLiteral("size"), double(entry.size));
    item.insert(QStringLiteral("mtime"), entry.mtime);
    item.insert(QStringLiteral("suffix"), entry.suffix);
    item.insert(QStringLiteral("path"), entry.path);
    return item;
}
} // namespace

FileIndex::FileIndex(QObject* parent)
    : QObject(parent)
{
    scanTimer_.setSingleShot(true);
    scanTimer_.setInterval(kScanDelayMs);
    fullPassTimer_.setInterval(fullPassMs());
    connect(&scanTimer_, &QTimer::timeout, this, &FileIndex::scanDirty);
    connect(&fullPassTimer_, &QTimer::timeout, this, &FileIndex::onFullRescanTimer);
    watch_ = std::make_unique<platform::TreeWatch>(watchCap());
    if (watch_->valid()) {
        watchNotifier_ = new QSocketNotifier(watch_->fd(), QSocketNotifier::Read, this);
        connect(watchNotifier_, &QSocketNotifier::activated, this, &FileIndex::onWatchEvents);
    }
}

FileIndex::~FileIndex() { stop(); }

void FileIndex::start(const UserNames& users)
{
    {
        QMutexLocker lock(&mutex_);
        users_ = users;
    }
    stopping_.exchange(false);
    fullPassRequested_ = true;
    markAllDirty();
    scanTimer_.start();
    fullPassTimer_.start();
}

void FileIndex::stop()
{
    stopping_.exchange(true);
    {
        QMutexLocker lock(&mutex_);
        swept_.wakeAll(); // searches waiting for a walk answer now
    }
    scanTimer_.stop();
    fullPassTimer_.stop();
    sweepFuture_.waitForFinished();
}

QString FileIndex::scopeForPath(const QString& user, const QString& pathText)
{
    QString path = pathText.trimmed();
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    path = path.toLower();
    if (isUnder(path, QStringLiteral("/public")))
        return QStringLiteral("public");
    if (isUnder(path, QStringLiteral("/media")))
        return QStringLiteral("media");
    if (isUnder(path, QStringLiteral("/home")) || isUnder(path, QStringLiteral("/homes")))
        return kHomeKind + QLatin1Char(':') + userKey(user);
    if (isUnder(path, QStringLiteral("/backup")))
        return kBackupKind + QLatin1Char(':') + userKey(user);
    return QString();
}

void FileIndex::markDirty(const QString& user, const QString& path) { markScopeDirty(scopeForPath(user, path)); }

void FileIndex::markPathChanged(const QString& absolutePath)
{
    const QString path = cleanAbsolutePath(absolutePath);
    for (const QString& area : {QStringLiteral("public"), QStringLiteral("media")}) {
        if (isUnder(path, cleanAbsolutePath(area == QLatin1String("public") ? publicDir() : mediaDir())))
            return markScopeDirty(area);
    }
    // The first name below homes or backup says whose area it is.
    const auto ownerFolder = [&path](const QString& base) {
        const QString root = cleanAbsolutePath(base);
        return isUnder(path, root) && path != root ? path.mid(root.size() + 1).section(QLatin1Char('/'), 0, 0) : QString();
    };
    const QString home = ownerFolder(homesDir());
    if (!home.isEmpty())
        return markScopeDirty(kHomeKind + QLatin1Char(':') + userKey(home));
    const QString backup = ownerFolder(backupDir());
    if (backup.isEmpty())
        return;
    UserNames users;
    {
        QMutexLocker lock(&mutex_);
        users = users_;
    }
    for (const QString& name : users ? users() : QStringList()) {
        if (sanitizeName(name) == backup)
            markScopeDirty(kBackupKind + QLatin1Char(':') + userKey(name));
    }
}

void FileIndex::markScopeDirty(const QString& scope)
{
    if (scope.isEmpty())
        return;
    {
        QMutexLocker lock(&mutex_);
        dirty_.insert(scope);
        changed_.insert(scope);
    }
    QMetaObject::invokeMethod(this, [this] { restartScanTimer(); }, Qt::QueuedConnection);
}

void FileIndex::onWatchEvents()
{
    bool overflowed = false;
    const std::set<std::string> scopes = watch_->readChanges(&overflowed);
    // The folders above the areas carry no scope: an area folder made or removed there.
    if (overflowed || scopes.count(std::string())) {
        markAllDirty();
    } else {
        QMutexLocker lock(&mutex_);
        for (const std::string& scope : scopes) {
            dirty_.insert(QString::fromStdString(scope));
            changed_.insert(QString::fromStdString(scope));
        }
    }
    if (overflowed || !scopes.empty())
        restartScanTimer();
}

void FileIndex::markAllDirty()
{
    UserNames users;
    {
        QMutexLocker lock(&mutex_);
        users = users_;
    }
    // Asked outside our lock: the account store takes its own.
    const QStringList names = users ? users() : QStringList();
    QMutexLocker lock(&mutex_);
    dirty_.insert(QStringLiteral("public"));
    dirty_.insert(QStringLiteral("media"));
    for (const QString& name : names) {
        const QString key = userKey(name);
        if (key.isEmpty())
            continue;
        dirty_.insert(kHomeKind + QLatin1Char(':') + key);
        dirty_.insert(kBackupKind + QLatin1Char(':') + key);
    }
}

void FileIndex::restartScanTimer()
{
    // Each change waits for a quiet moment, but never longer than the first one may.
    if (!pendingSince_.isValid())
        pendingSince_.start();
    scanTimer_.start(int(qBound(qint64(0), kScanMaxWaitMs - pendingSince_.elapsed(), qint64(kScanDelayMs))));
}

void FileIndex::onFullRescanTimer()
{
    fullPassRequested_ = true;
    markAllDirty();
    restartScanTimer();
}

void FileIndex::scanDirty()
{
    UserNames users;
    QStringList scopes;
    {
        QMutexLocker lock(&mutex_);
        if (stopping_.load() || !users_)
            return;
        if (running_) {
            rescanRequested_ = true;
            return;
        }
        scopes = dirty_.values();
        walking_ = dirty_;
        walkingChanged_ = changed_;
        changed_.clear();
        dirty_.clear();
        pendingSince_.invalidate();
        if (scopes.isEmpty())
            return;
        scopes.sort();
        running_ = true;
        users = users_;
    }
    UserMap userMap;
    for (const QString& name : users())
        userMap.insert(userKey(name), name);
    sweepFuture_ = QtConcurrent::run(QThreadPool::globalInstance(), [this, scopes, userMap] { sweep(scopes, userMap); });
}

void FileIndex::sweep(const QStringList& scopes, const UserMap& users)
{
    for (const QString& base : {storageRoot(), homesDir(), backupDir()})
        watch_->watchFolder(QFile::encodeName(cleanAbsolutePath(base)).toStdString(), std::string());
    QMap<QString, ScopeWalk> results;
    for (const QString& scope : scopes) {
        if (stopping_.load())
            break;
        results.insert(scope, scanScope(scope, users));
    }
    // A walk of a disk that is gone finds nothing: no area counts as walked until the disk is
    // back and walked again (searches say so meanwhile).
    const bool storageGone = storageRootMissing();
    if (!stopping_.load() && !storageGone) {
        for (auto it = results.cbegin(); it != results.cend(); ++it) {
            if (!it.value().capped)
                watch_->keepOnly(it.key().toStdString(), it.value().watches);
        }
    }
    {
        QMutexLocker lock(&mutex_);
        if (!stopping_.load() && storageGone) {
            index_.clear();
            cappedScopes_.clear();
            unwatchedScopes_.clear();
            ++completedSweeps_;
        } else if (!stopping_.load()) {
            for (auto it = results.cbegin(); it != results.cend(); ++it) {
                index_.insert(it.key(), it.value().entries);
                if (it.value().capped)
                    cappedScopes_.insert(it.key());
                else
                    cappedScopes_.remove(it.key());
                if (it.value().unwatched)
                    unwatchedScopes_.insert(it.key());
                else
                    unwatchedScopes_.remove(it.key());
            }
            ++completedSweeps_;
        }
        walking_.clear();
        walkingChanged_.clear();
        running_ = false;
        swept_.wakeAll();
    }
    int walked = 0;
    for (const ScopeWalk& walk : std::as_const(results))
        walked += walk.entries.size();
    results.clear();
    if (walked >= kTrimAfterEntries)
        malloc_trim(0);
    if (!stopping_.load())
        QMetaObject::invokeMethod(this, [this] { onSweepDone(); }, Qt::QueuedConnection);
}

FileIndex::ScopeWalk FileIndex::scanScope(const QString& scope, const UserMap& users) const
{
    if (scope == QLatin1String("public"))
        return walkFolder(publicDir(), QStringLiteral("/public"), scope);
    if (scope == QLatin1String("media"))
        return walkFolder(mediaDir(), QStringLiteral("/media"), scope);
    const int colon = scope.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {};
    const QString kind = scope.left(colon);
    const QString user = users.value(scope.mid(colon + 1));
    if (!isSafeUserName(user))
        return {};
    // A member's folder that is itself a link, or lies behind one, is walked as empty: it would
    // list another member's area or a folder outside the storage root. Links inside are never
    // followed.
    if (kind == kHomeKind)
        return memberAreaLiesWhereNamed(userHomeDir(user)) ? walkFolder(userHomeDir(user), QStringLiteral("/home"), scope)
                                                           : ScopeWalk();
    if (kind == kBackupKind) {
        const QString own = sanitizeName(user);
        const QString folder = backupDir() + QLatin1Char('/') + own;
        return memberAreaLiesWhereNamed(folder) ? walkFolder(folder, QStringLiteral("/backup/") + own, scope) : ScopeWalk();
    }
    return {};
}

FileIndex::ScopeWalk FileIndex::walkFolder(const QString& folderText, const QString& prefix, const QString& scope) const
{
    ScopeWalk walk;
    QVector<FileIndexEntry>& entries = walk.entries;
    const QString folder = cleanAbsolutePath(folderText);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return walk;
    const int cap = entryCap();
    // Folder by folder, so that the temporary trees of unfinished moves are never entered;
    // dot files are a member's like any other.
    const std::string tag = scope.toStdString();
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        const QString next = pending.takeLast();
        // Watched before it is listed: what comes in meanwhile is told.
        const int watched = watch_->watchFolder(QFile::encodeName(next).toStdString(), tag);
        if (watched < 0)
            walk.unwatched = true;
        else
            walk.watches.insert(watched);
        // Read as the listing reads a folder, so every name it lists is walked and found: one
        // that is not UTF-8 (an old disk's "Caf\xe9") is kept byte by byte, never skipped.
        const int folderFd = ::open(QFile::encodeName(next).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (folderFd < 0)
            continue;
        const FolderItems items = readFolderItems(folderFd, false);
        ::close(folderFd);
        for (const FolderItem& item : items.items) {
            if (stopping_.load())
                return walk;
            if (item.isSymLink)
                continue;
            const QString name = items.decodedName(item);
            if (isCrashLeftoverName(name))
                continue; // the service's own temporaries
            if (entries.size() >= cap) {
                walk.capped = true; // one entry more than the index keeps: searches must say so
                return walk;
            }
            const QString path = next + QLatin1Char('/') + name;
            FileIndexEntry entry;
            entry.name = name;
            entry.path = prefix + QLatin1Char('/') + path.mid(folder.size() + 1);
            entry.lowerName = matchText(entry.name);
            entry.isDir = item.isDir;
            entry.size = entry.isDir ? 0 : item.size;
            entry.mtime = isoSecondsUtc(item.mtime);
            const int dot = entry.name.lastIndexOf(QLatin1Char('.'));
            entry.suffix = dot < 0 ? QString() : entry.name.mid(dot + 1).toLower();
            if (entry.isDir)
                pending.append(path);
            entries.append(entry);
        }
    }
    return walk;
}

void FileIndex::onSweepDone()
{
    if (stopping_.load())
        return;
    bool again = false;
    {
        QMutexLocker lock(&mutex_);
        again = rescanRequested_ || !dirty_.isEmpty();
        rescanRequested_ = false;
    }
    if (again)
        scanDirty();
    {
        // The pass is over only when no sweep runs: a rescan may have found nothing
        // left to walk (the signal would wait for the next full pass), and a sweep
        // running now reports when it is done.
        QMutexLocker lock(&mutex_);
        if (running_)
            return;
    }
    if (fullPassRequested_) {
        fullPassRequested_ = false;
        emit sweepFinished();
    }
}

QJsonArray FileIndex::search(const QString& user, const QString& query, int limit, SearchGaps* gaps)
{
    QJsonArray items;
    const QString key = userKey(user);
    const QStringList scopes = {QStringLiteral("public"), QStringLiteral("media"), kHomeKind + QLatin1Char(':') + key,
                                kBackupKind + QLatin1Char(':') + key};
    // What was walked before a member's folder became a link is not listed either.
    QSet<QString> linkedScopes;
    if (!memberAreaLiesWhereNamed(userHomeDir(user)))
        linkedScopes.insert(scopes.at(2));
    if (!memberAreaLiesWhereNamed(backupDir() + QLatin1Char('/') + sanitizeName(user)))
        linkedScopes.insert(scopes.at(3));
    SearchGaps found;
    QMutexLocker lock(&mutex_);
    // A change told to an area searched is walked first (at most the wait of a change and a
    // walk), so the answer holds it; one still not walked then makes the answer incomplete.
    // Only off the Qt thread, which runs the walk's timer.
    const auto changeWaiting = [&] {
        return std::any_of(scopes.begin(), scopes.end(), [&](const QString& scope) {
            return index_.contains(scope) && (changed_.contains(scope) || walkingChanged_.contains(scope));
        });
    };
    if (QThread::currentThread() != thread()) {
        QDeadlineTimer deadline(kSearchWaitMs);
        while (changeWaiting() && !stopping_.load() && swept_.wait(&mutex_, deadline)) {
        }
    }
    const bool changeLeftOut = changeWaiting();
    bool walkSoon = false;
    for (const QString& scope : scopes) {
        // An area is in the index from the end of its first walk on.
        if (!index_.contains(scope)) {
            found.indexing = true;
            if (!dirty_.contains(scope) && !walking_.contains(scope)) {
                dirty_.insert(scope);
                walkSoon = true;
            }
        }
        found.capped = found.capped || cappedScopes_.contains(scope);
        found.lagging = found.lagging || unwatchedScopes_.contains(scope);
    }
    found.indexing = found.indexing || changeLeftOut;
    if (walkSoon)
        QMetaObject::invokeMethod(this, [this] { restartScanTimer(); }, Qt::QueuedConnection);
    const QString needle = matchText(query.trimmed());
    if (!needle.isEmpty() && limit > 0) {
        for (const QString& scope : scopes) {
            if (linkedScopes.contains(scope))
                continue;
            for (const FileIndexEntry& entry : index_.value(scope)) {
                if (!entry.lowerName.contains(needle))
                    continue;
                if (items.size() >= limit) {
                    found.moreMatch = true; // one match past the limit is enough to know
                    break;
                }
                items.append(itemOf(entry));
            }
            if (found.moreMatch)
                break;
        }
    }
    if (gaps)
        *gaps = found;
    return items;
}

int FileIndex::completedSweeps() const
{
    QMutexLocker lock(&mutex_);
    return completedSweeps_;
}
