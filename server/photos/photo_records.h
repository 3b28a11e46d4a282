#pragma once
#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The records every part of the photo library shares, and the rules that name a backup scope
// (one user's device folder under /backup) and map its logical paths onto disk.

struct FaceBox {
    QString id;
    float nx = 0;
    float ny = 0;
    float nw = 0;
    float nh = 0;
};

// One media file: the scope lists use the file fields, the classification indexes the others.
struct PhotoIndexEntry {
    QString path;
    QString owner;
    qint64 size = 0;
    qint64 mtimeMs = 0;
    qint64 takenMs = 0;
    bool metadataRead = false;
    QString sceneId;
    QStringList personIds;
    QVector<FaceBox> faces;
    bool facesScanned = false;
    qint64 durationMs = 0;
};

struct PersonCluster {
    QString id;
    QString name;
    QString coverPath;
    float coverArea = 0;
    QVector<float> centroid;
    QVector<QVector<float>> exemplars;
    qint32 count = 0;
};

struct UserDeviceIndex {
    QString user;
    QString device;
    QVector<PhotoIndexEntry> photos;
    QVector<PersonCluster> people;
    QJsonArray scenes;
    QJsonArray peopleOverview;
    QHash<QString, QJsonArray> sceneItems;
    QHash<QString, QJsonArray> personItems;
};

using CaptureMap = QHash<QString, qint64>;
using DirStamps = QHash<QString, qint64>;
using PhotoItems = QHash<QString, PhotoIndexEntry>;

struct PhotoScopeList {
    QString user;
    QString device;
    DirStamps dirStamps;
    PhotoItems items;
    qint64 version = 0;
    bool stale = false;
    bool dirty = false;
    QVector<QString> order;
    bool orderValid = false;
};

struct FileListVersion {
    qint64 version = 0;
    QByteArray sig;
};

struct ScopeChange {
    qint64 version = 0;
    bool removed = false;
    PhotoIndexEntry entry;
};

// Trimmed, path characters replaced by "_", leading and trailing dots and blanks dropped,
// the fallback when nothing is left, at most 80 characters.
QString sanitizeBackupName(const QString& name, const QString& fallback);

// lower(user) + "/" + lower(device), both sanitised: keys every per-scope container and cache file.
QString scopeKey(const QString& user, const QString& device);

// /backup/<user>/<device>/...: true with the two names; false leaves them untouched.
bool parseBackupPath(const QString& path, QString* user, QString* device);

// The file a logical backup path names on disk, or empty. The user and device folders are
// found among the existing ones ignoring case (see backupScopeFolder).
QString backupPhysicalPath(const QString& logicalPath);

// Backslashes to "/", no doubled "/", one leading "/", no trailing "/"; case and dots kept.
QString normalisePhotoPath(const QString& path);

// A normalised backup path spelled as the scope walk names it: "/backup/", then the user and
// device folders as they exist on disk, then the rest unchanged. Other paths come back as given.
QString indexedBackupPath(const QString& normalisedPath);

QString sceneDisplayName(const QString& sceneId);

// The folder `name` inside `parent`: an existing folder spelled exactly so, else the first
// existing one (in byte order) that differs only in letter case, else parent/name as given.
QString findFolderIgnoringCase(const QString& parent, const QString& name);

// The scope folder on disk: backup root / user folder / device folder, names sanitised and
// matched against existing folders ignoring case. Empty when that folder is a link or lies
// behind one (liesWhereNamedUnder).
QString backupScopeFolder(const QString& user, const QString& device);

// Picture names that belong on a timeline: jpg jpeg png webp bmp gif heic dng tif tiff.
bool isTimelineImage(const QString& fileName);

// Video names, by the media subsystem's test once one is installed, else by suffix.
bool isPhotoVideoFile(const QString& fileName);
void setPhotoVideoFileTest(std::function<bool(const QString&)> test);
