/*
 * Keeps the process's data directory, web root and storage override in one state behind a mutex,
 * and builds the other paths from them by joining text. initPaths comes first, since a relative
 * storage root is resolved against the data directory it sets. Data paths read that directory at
 * each call; storage paths go through storageBase, which may first rename an old default root.
 * ensureDataLayout then makes the folders, those of the storage root only when settleStorageRoot
 * accepts it.
 */
#include "common/paths.h"

#include "platform/system_drive.h"
#include "common/logger.h"
#include "common/storage_mark.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace {
// The installed front end sits in web/ beside or above the program; a build tree has its
// bundle in web-root/ beside bin/ (the source folder web/ holds no pages).
const char kFrontEndFolder[] = "web";
const char kBuiltFrontEndFolder[] = "../web-root";

// The mutex is not recursive: no function may call dataDir, setStorageRoot or storageBase while it
// holds the lock.
struct PathState {
    QMutex mutex;
    QString dataDir;
    QString webRoot;
    QString storageOverride;
    bool defaultRootChecked = false;
};

PathState& state()
{
    static PathState s;
    return s;
}

QString systemDrivePath(const QString& name)
{
    return QDir::cleanPath(QString::fromStdString(platform::systemDrive()) + QLatin1Char('/') + name);
}

// Before initPaths the data directory is empty: its paths stay relative, never "/name".
QString join(const QString& parent, const QString& name)
{
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

QString absoluteClean(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

// The override wins; without one, the default root is used after a try at renaming the old one.
// The lock is dropped before migrateDefaultStorageRoot, which takes it itself, and the override is
// read again because a failed rename sets it to the old folder.
QString storageBase()
{
    QString override;
    {
        QMutexLocker lock(&state().mutex);
        override = state().storageOverride;
    }
    if (override.isEmpty()) {
        migrateDefaultStorageRoot();
        QMutexLocker lock(&state().mutex);
        override = state().storageOverride;
    }
    return override.isEmpty() ? defaultStorageRoot() : override;
}

QString programFolder()
{
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (!dir.isEmpty())
        return dir;
    // Without a QCoreApplication object Qt cannot tell the program's folder, so the link to the
    // running executable is followed.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}
} // namespace

QString programDir() { return programFolder(); }

bool isSourceTree(const QString& folder)
{
    QDir dir(absoluteClean(folder));
    // From /src/kova/build/bin a tree at /src/kova is found on the third look; cdUp fails at the
    // top folder and ends the search early.
    for (int tested = 0; tested < 6; ++tested) {
        if (QFileInfo(dir.filePath(QStringLiteral("server"))).isDir() &&
            QFileInfo(dir.filePath(QLatin1String(kFrontEndFolder))).isDir())
            return true;
        if (!dir.cdUp())
            return false;
    }
    return false;
}

QString defaultDataDirFor(const QString& program)
{
    if (isSourceTree(program))
        return absoluteClean(join(program, QStringLiteral("data")));
    const QString programData = QString::fromStdString(platform::programDataDir());
    const QString kova = QDir::cleanPath(join(programData, QStringLiteral("KOVA")));
    const QString lumo = QDir::cleanPath(join(programData, QStringLiteral("LUMO")));
    // Once KOVA exists, a LUMO folder beside it is left alone.
    if (!QFileInfo::exists(kova) && QFileInfo(lumo).isDir())
        QDir().rename(lumo, kova);
    return kova;
}

QString defaultDataDir()
{
    const QString given = QString::fromStdString(platform::dataRootOverride());
    return given.isEmpty() ? defaultDataDirFor(programFolder()) : absoluteClean(given);
}

void adoptDataRoot(const QString& given)
{
    if (!given.trimmed().isEmpty())
        platform::setDataRootOverride(absoluteClean(given.trimmed()).toStdString());
}

QString defaultWebRootFor(const QString& program)
{
    // For a program in /opt/kova/bin these are /opt/kova/web-root, /opt/web and /opt/kova/web, in
    // that order; the built bundle wins where several exist.
    for (const QString& candidate : {QString::fromLatin1(kBuiltFrontEndFolder), QStringLiteral("../../") + kFrontEndFolder,
                                     QStringLiteral("../") + kFrontEndFolder}) {
        const QString path = QDir::cleanPath(join(absoluteClean(program), candidate));
        if (QFileInfo(path).isDir())
            return path;
    }
    return join(program, QStringLiteral("web"));
}

void initPaths(const QString& dataRoot, const QString& webRootText)
{
    const QString data = dataRoot.isEmpty() ? defaultDataDir() : absoluteClean(dataRoot);
    const QString web = webRootText.isEmpty() ? defaultWebRootFor(programFolder()) : absoluteClean(webRootText);
    QMutexLocker lock(&state().mutex);
    state().dataDir = data;
    state().webRoot = web;
}

QString dataDir()
{
    QMutexLocker lock(&state().mutex);
    return state().dataDir;
}

QString webRoot()
{
    QMutexLocker lock(&state().mutex);
    return state().webRoot;
}

// Blank text clears the override, which puts the default root back in force.
void setStorageRoot(const QString& path)
{
    const QString trimmed = path.trimmed();
    QString resolved;
    if (!trimmed.isEmpty()) {
        // A relative root lies below the data directory: "disk" with /srv/kova gives
        // /srv/kova/disk. dataDir takes the mutex, so this must run before the lock below.
        resolved = QDir::isRelativePath(trimmed) ? QDir::cleanPath(join(dataDir(), trimmed)) : absoluteClean(trimmed);
    }
    QMutexLocker lock(&state().mutex);
    state().storageOverride = resolved;
}

QString defaultStorageRoot() { return systemDrivePath(QStringLiteral("kova_storage")); }
QString legacyStorageRoot() { return systemDrivePath(QStringLiteral("lumo_storage")); }

void migrateDefaultStorageRoot()
{
    {
        QMutexLocker lock(&state().mutex);
        if (state().defaultRootChecked || !state().storageOverride.isEmpty())
            return;
    }
    const QString current = defaultStorageRoot();
    const QString old = legacyStorageRoot();
    // Nothing to rename: either the new folder is there, and the old one must not replace it, or
    // there is no old one. The result is kept so that later calls skip the disk.
    if (QFileInfo::exists(current) || !QFileInfo::exists(old)) {
        QMutexLocker lock(&state().mutex);
        state().defaultRootChecked = true;
        return;
    }
    if (QDir().rename(old, current)) {
        {
            QMutexLocker lock(&state().mutex);
            state().defaultRootChecked = true;
        }
        logInfo(QStringLiteral("Renamed default storage root %1 -> %2").arg(old, current));
        return;
    }
    logWarn(QStringLiteral("Failed to rename default storage root %1 -> %2; still using %1").arg(old, current));
    // Going on with the new default, which does not exist, would hide the files in the old root.
    // The override also stops further tries until it is cleared.
    setStorageRoot(old);
}

QString storageRoot() { return storageBase(); }

void ensureDataLayout()
{
    QDir dir;
    const QString data = dataDir();
    // Made before settleStorageRoot, which records in the data directory that a root was marked.
    // mkpath succeeds on existing folders, so the whole layout can be run again.
    dir.mkpath(data);
    dir.mkpath(join(data, QStringLiteral("logs")));
    // Nothing goes into a root that is not the one set up: its folders would land on the disk
    // under an unmounted one, and hide there once it is back.
    if (settleStorageRoot()) {
        dir.mkpath(homesDir());
        dir.mkpath(publicDir());
        dir.mkpath(mediaDir());
        dir.mkpath(join(mediaDir(), QStringLiteral("movies")));
        dir.mkpath(join(mediaDir(), QStringLiteral("videos")));
        dir.mkpath(backupDir());
        dir.mkpath(wwwDir());
    }
    dir.mkpath(syncMetaDir());
    dir.mkpath(join(data, QStringLiteral("cache")));
    dir.mkpath(thumbsCacheDir());
    dir.mkpath(transcodeCacheDir());
    dir.mkpath(photoIndexDir());
    dir.mkpath(modelsDir());
    dir.mkpath(runtimeDir());
    dir.mkpath(certsDir());
}

// File paths are case-exact here: "/srv/Data" and "/srv/data" are different folders.
bool pathWithin(const QString& root, const QString& path)
{
    // Compares cleaned text: ".." is folded, but links are not followed.
    const QString r = QDir::cleanPath(root);
    const QString p = QDir::cleanPath(path);
    if (r.isEmpty() || p.isEmpty())
        return false;
    if (p == r)
        return true;
    // The slash keeps siblings out: /srv/data holds /srv/data/a but not /srv/database. The root
    // "/" already ends in one, and a second would match nothing.
    const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    return p.startsWith(prefix);
}

QString configFilePath() { return join(dataDir(), QStringLiteral("lumo.json")); }
QString usersFilePath() { return join(dataDir(), QStringLiteral("users.json")); }
QString groupsFilePath() { return join(dataDir(), QStringLiteral("groups.json")); }
QString sessionsFilePath() { return join(dataDir(), QStringLiteral("sessions.json")); }
QString terminalsFilePath() { return join(dataDir(), QStringLiteral("terminals.json")); }
QString sharesFilePath() { return join(dataDir(), QStringLiteral("shares.json")); }
QString runtimeFilePath() { return join(dataDir(), QStringLiteral("runtime.json")); }
QString logFilePath() { return join(dataDir(), QStringLiteral("logs/lumo.log")); }
QString runtimeDir() { return join(dataDir(), QStringLiteral("runtime")); }
QString temporariesJournalDir() { return join(dataDir(), QStringLiteral("temporaries")); }
QString certsDir() { return join(dataDir(), QStringLiteral("certs")); }
QString syncMetaDir() { return join(dataDir(), QStringLiteral("sync-meta")); }
QString thumbsCacheDir() { return join(dataDir(), QStringLiteral("cache/thumbs")); }
QString transcodeCacheDir() { return join(dataDir(), QStringLiteral("cache/transcode")); }
QString photoIndexDir() { return join(dataDir(), QStringLiteral("cache/photo-index")); }

// A device's index lies beside the folder of its faces: ann and phone give ann/phone.json here,
// and ann/phone/faces/7.jpg for id 7 in faceThumbFile.
QString photoIndexFile(const QString& user, const QString& device)
{
    return join(join(photoIndexDir(), user), device + QStringLiteral(".json"));
}

QString captureFile() { return join(photoIndexDir(), QStringLiteral("capture.json")); }

QString faceThumbFile(const QString& user, const QString& device, const QString& id)
{
    return join(join(join(photoIndexDir(), user), device), QStringLiteral("faces/%1.jpg").arg(id));
}

QString modelsDir()
{
    // A data/models folder beside the program wins over the one in the data directory.
    const QString own = join(programFolder(), QStringLiteral("data/models"));
    if (QFileInfo(own).isDir())
        return absoluteClean(own);
    return join(dataDir(), QStringLiteral("models"));
}

// Asks storageBase at each call, so a new storage root takes effect at once; a caller that keeps
// the text would miss the change.
QString homesDir() { return join(storageBase(), QStringLiteral("homes")); }
QString publicDir() { return join(storageBase(), QStringLiteral("public")); }
QString mediaDir() { return join(storageBase(), QStringLiteral("media")); }
QString backupDir() { return join(storageBase(), QStringLiteral("backup")); }
QString wwwDir() { return join(storageBase(), QStringLiteral("www")); }
