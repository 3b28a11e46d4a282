/*
 * Keeps the recognition results of each user and device on disk and brings them back at start.
 * loadIndexes reads the index files into indexes_, and saveIndexes writes that map out and deletes
 * index files that belong to no scope in it. The map therefore has to be loaded before it is
 * saved, or the sweep would remove indexes that were never read. Files are read and written
 * without mutex_, which guards only the swap or copy of the map.
 */
#include "server/photos/photo_classifier.h"

#include "common/atomic_file.h"
#include "common/json_file.h"
#include "common/logger.h"
#include "common/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cmath>

// The classification index of each scope as one compact JSON file beside its face crops.

namespace {
// Raising this makes readScopeIndex drop the faces and people of indexes stored under a lower
// number, so faces are found and grouped anew.
constexpr int kPersonClusterVersion = 6;

QJsonArray floatArray(const QVector<float>& values)
{
    QJsonArray array;
    for (float v : values)
        array.append(double(v));
    return array;
}

QVector<float> floatsOf(const QJsonValue& value)
{
    QVector<float> out;
    for (const QJsonValue& v : value.toArray())
        out.append(float(v.toDouble()));
    return out;
}

// A whole number, 0 when absent or fractional.
qint64 wholeNumber(const QJsonValue& value)
{
    // The default of 0.5 is itself fractional, so an absent or non-numeric value fails the floor
    // test and gives 0, just as 2.5 does, while 3.0 gives 3.
    const double d = value.toDouble(0.5);
    return std::isfinite(d) && std::floor(d) == d ? qint64(d) : 0;
}

// Asks for the crop of a placeholder id and keeps only its folder, so the layout stays decided in
// faceThumbFile alone.
QString facesFolder(const QString& user, const QString& device)
{
    return QFileInfo(faceThumbFile(sanitizeBackupName(user, QStringLiteral("user")),
                                   sanitizeBackupName(device, QStringLiteral("Android")), QStringLiteral("x")))
        .absolutePath();
}
} // namespace

// Capture time, duration and the metadata flag are not stored, so an entry read back by
// entryFromJson has only their defaults.
QJsonObject entryToJson(const PhotoIndexEntry& entry)
{
    QJsonArray faces;
    for (const FaceBox& face : entry.faces)
        faces.append(QJsonObject{{QStringLiteral("id"), face.id},
                                 {QStringLiteral("nx"), double(face.nx)},
                                 {QStringLiteral("ny"), double(face.ny)},
                                 {QStringLiteral("nw"), double(face.nw)},
                                 {QStringLiteral("nh"), double(face.nh)}});
    return QJsonObject{{QStringLiteral("path"), entry.path},
                       {QStringLiteral("owner"), entry.owner},
                       {QStringLiteral("size"), double(entry.size)},
                       {QStringLiteral("mtimeMs"), double(entry.mtimeMs)},
                       {QStringLiteral("sceneId"), entry.sceneId},
                       {QStringLiteral("personIds"), QJsonArray::fromStringList(entry.personIds)},
                       {QStringLiteral("faces"), faces},
                       {QStringLiteral("facesScanned"), entry.facesScanned}};
}

// Missing fields become empty or 0 instead of failing; readScopeIndex then drops entries without a
// path.
PhotoIndexEntry entryFromJson(const QJsonObject& o)
{
    PhotoIndexEntry entry;
    entry.path = o.value(QStringLiteral("path")).toString();
    entry.owner = o.value(QStringLiteral("owner")).toString();
    entry.sceneId = o.value(QStringLiteral("sceneId")).toString();
    entry.size = qint64(o.value(QStringLiteral("size")).toDouble());
    entry.mtimeMs = qint64(o.value(QStringLiteral("mtimeMs")).toDouble());
    entry.facesScanned = o.value(QStringLiteral("facesScanned")).toBool();
    for (const QJsonValue& id : o.value(QStringLiteral("personIds")).toArray())
        entry.personIds.append(id.toString());
    for (const QJsonValue& value : o.value(QStringLiteral("faces")).toArray()) {
        const QJsonObject f = value.toObject();
        FaceBox face;
        face.id = f.value(QStringLiteral("id")).toString();
        face.nx = float(f.value(QStringLiteral("nx")).toDouble());
        face.ny = float(f.value(QStringLiteral("ny")).toDouble());
        face.nw = float(f.value(QStringLiteral("nw")).toDouble());
        face.nh = float(f.value(QStringLiteral("nh")).toDouble());
        // A box needs an id and a real area; others are dropped before the person ids are derived
        // from the faces.
        if (!face.id.isEmpty() && face.nw > 0 && face.nh > 0)
            entry.faces.append(face);
    }
    // Without stored ids they are taken from the faces, each once: faces of p1, p2 and p1 give p1
    // and p2.
    if (entry.personIds.isEmpty()) {
        for (const FaceBox& face : entry.faces)
            if (!entry.personIds.contains(face.id))
                entry.personIds.append(face.id);
    } else if (entry.faces.isEmpty()) {
        // Person ids without a single usable box do not fit together, so the photo counts as not
        // yet scanned for faces.
        entry.facesScanned = false;
    }
    return entry;
}

QJsonObject personToJson(const PersonCluster& person)
{
    QJsonArray exemplars;
    for (const QVector<float>& e : person.exemplars)
        exemplars.append(floatArray(e));
    return QJsonObject{{QStringLiteral("id"), person.id},
                       {QStringLiteral("name"), person.name},
                       {QStringLiteral("coverPath"), person.coverPath},
                       {QStringLiteral("coverArea"), double(person.coverArea)},
                       {QStringLiteral("count"), person.count},
                       {QStringLiteral("centroid"), floatArray(person.centroid)},
                       {QStringLiteral("exemplars"), exemplars}};
}

PersonCluster personFromJson(const QJsonObject& o)
{
    PersonCluster person;
    person.id = o.value(QStringLiteral("id")).toString();
    person.name = o.value(QStringLiteral("name")).toString();
    person.coverPath = o.value(QStringLiteral("coverPath")).toString();
    person.coverArea = float(o.value(QStringLiteral("coverArea")).toDouble());
    person.count = qint32(wholeNumber(o.value(QStringLiteral("count"))));
    person.centroid = floatsOf(o.value(QStringLiteral("centroid")));
    for (const QJsonValue& e : o.value(QStringLiteral("exemplars")).toArray()) {
        const QVector<float> values = floatsOf(e);
        // Empty exemplars are left out, so later code does not meet a vector without values.
        if (!values.isEmpty())
            person.exemplars.append(values);
    }
    return person;
}

// Failure is only logged and the caller is not told. An index without a user or device is not
// written.
void writeScopeIndex(const UserDeviceIndex& index)
{
    if (index.user.isEmpty() || index.device.isEmpty())
        return;
    QJsonArray photos;
    for (const PhotoIndexEntry& entry : index.photos)
        photos.append(entryToJson(entry));
    QJsonArray people;
    for (const PersonCluster& person : index.people)
        people.append(personToJson(person));
    const QJsonObject root{{QStringLiteral("user"), index.user},
                           {QStringLiteral("device"), index.device},
                           {QStringLiteral("photos"), photos},
                           {QStringLiteral("people"), people},
                           {QStringLiteral("scenes"), index.scenes},
                           {QStringLiteral("peopleOverview"), index.peopleOverview},
                           {QStringLiteral("personClusterVersion"), kPersonClusterVersion}};
    // The file name uses the sanitised names, which may differ from the real ones. That is why
    // user and device are also stored inside the file.
    const QString path = photoIndexFile(sanitizeBackupName(index.user, QStringLiteral("user")),
                                        sanitizeBackupName(index.device, QStringLiteral("Android")));
    QString error;
    if (!writeFileAtomic(path, QJsonDocument(root).toJson(QJsonDocument::Compact), &error))
        logError(QStringLiteral("Cannot write %1: %2").arg(path, error));
}

// Returns false and leaves out untouched when the file cannot be read as a JSON object.
bool readScopeIndex(const QString& path, UserDeviceIndex* out)
{
    QJsonObject root;
    if (!readJsonObjectFile(path, &root))
        return false;
    UserDeviceIndex index;
    index.user = root.value(QStringLiteral("user")).toString();
    index.device = root.value(QStringLiteral("device")).toString();
    // If either name is missing, both come from the path: "home/Phone.json" gives user "home" and
    // device "Phone".
    if (index.user.isEmpty() || index.device.isEmpty()) {
        const QFileInfo info(path);
        index.device = info.completeBaseName();
        index.user = info.dir().dirName();
    }
    for (const QJsonValue& value : root.value(QStringLiteral("photos")).toArray()) {
        PhotoIndexEntry entry = entryFromJson(value.toObject());
        if (!entry.path.isEmpty())
            index.photos.append(entry);
    }
    for (const QJsonValue& value : root.value(QStringLiteral("people")).toArray()) {
        PersonCluster person = personFromJson(value.toObject());
        if (!person.id.isEmpty())
            index.people.append(person);
    }
    // An index without a version number counts as 0 and is treated as old too. Paths, sizes and
    // scenes survive; only the face results are cleared.
    if (wholeNumber(root.value(QStringLiteral("personClusterVersion"))) < kPersonClusterVersion) {
        for (PhotoIndexEntry& entry : index.photos) {
            entry.facesScanned = false;
            entry.personIds.clear();
            entry.faces.clear();
        }
        index.people.clear();
        QDir faces(facesFolder(index.user, index.device));
        // The crops go together with the people and faces just dropped.
        for (const QString& name : faces.entryList({QStringLiteral("*.jpg")}, QDir::Files))
            faces.remove(name);
    }
    // Overviews are computed from the photos and people just read; the stored "scenes" and
    // "peopleOverview" are not read back.
    PhotoClassifier::rebuildOverviews(index);
    *out = index;
    return true;
}

namespace {
// Index files live one folder down: files directly in the index folder are other caches.
QStringList indexFilesOnDisk()
{
    QStringList files;
    const QString root = QDir(photoIndexDir()).absolutePath();
    QDirIterator it(root, {QStringLiteral("*.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Cleaned in the same way as the paths in saveIndexes, which compares them as plain
        // strings.
        const QString path = QDir::cleanPath(it.next());
        if (QFileInfo(path).absolutePath() != root)
            files << path;
    }
    return files;
}

bool isUnparseableJson(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened says nothing about its content, so it is left in place and not
    // set aside as bad.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return !QJsonDocument::fromJson(file.readAll()).isObject();
}
} // namespace

// Reads all files first and then replaces the whole map at once, so other threads see either the
// old indexes or the complete new ones.
void PhotoClassifier::loadIndexes()
{
    indexesLoaded_ = true;
    QHash<QString, UserDeviceIndex> loaded;
    for (const QString& path : indexFilesOnDisk()) {
        UserDeviceIndex index;
        if (!readScopeIndex(path, &index)) {
            // Kept aside under a name the sweep never matches, so nothing is lost.
            if (isUnparseableJson(path))
                keepAsideBadFile(path, QStringLiteral("not a JSON object"));
            continue;
        }
        if (index.user.isEmpty() || index.device.isEmpty())
            continue;
        // If two files lead to the same scope key, the one read later replaces the earlier one.
        loaded.insert(scopeKey(index.user, index.device), index);
    }
    QMutexLocker lock(&mutex_);
    indexes_ = loaded;
    indexStatus_ = QStringLiteral("ready");
}

void PhotoClassifier::saveIndexes()
{
    QHash<QString, UserDeviceIndex> copy;
    {
        QMutexLocker lock(&mutex_);
        // Works on a copy, so slow disk writes do not hold up threads waiting for mutex_.
        copy = indexes_;
    }
    QSet<QString> written;
    for (const UserDeviceIndex& index : qAsConst(copy)) {
        writeScopeIndex(index);
        // Noted even if the write failed, so the sweep below does not delete the file that is
        // still there from before.
        written.insert(QDir::cleanPath(QFileInfo(photoIndexFile(sanitizeBackupName(index.user, QStringLiteral("user")),
                                                                sanitizeBackupName(index.device, QStringLiteral("Android"))))
                                           .absoluteFilePath()));
    }
    // Removes the files of scopes that are no longer in the map, which would otherwise return at
    // the next load.
    for (const QString& path : indexFilesOnDisk())
        if (!written.contains(path))
            QFile::remove(path);
}
