/*
 * Groups face embeddings into people and looks after their cover crops and names. assignPerson
 * compares an embedding with each known cluster and either joins the best one, adapting it, or
 * appends a new person. refreshPersonCovers picks a face for each person still referenced by a
 * photo and hands it to saveFaceCrop, which replaces a stored crop only by a larger one. Saving,
 * cleanup and personAvatar all derive the file location from cropPath, so they meet at the same
 * files. renamePerson changes the shared indexes under mutex_ and writes them out after unlocking.
 */
#include "server/photos/photo_classifier.h"

#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QUuid>

#include <algorithm>

// People of a scope: matching faces to clusters, cover crops, renames and avatars.

namespace {
constexpr float kAcceptArcFace = 0.42f;
constexpr float kAcceptSFace = 0.5f;
constexpr float kMargin = 0.06f;
constexpr float kCentroidUpdate = 0.55f;
constexpr float kExemplarCeiling = 0.88f;
constexpr int kMaxExemplars = 3;
constexpr int kCoverQuality = 88;
constexpr int kMaxPersonIdLength = 48;

QString cropPath(const QString& user, const QString& device, const QString& id)
{
    return faceThumbFile(sanitizeBackupName(user, QStringLiteral("user")),
                         sanitizeBackupName(device, QStringLiteral("Android")), id);
}

// The id becomes part of a file name, so separators and dots are refused. Ids made by assignPerson
// are "p" plus 32 hex digits, 33 characters, and fit the limit of 48.
bool validPersonId(const QString& id)
{
    if (id.isEmpty() || id.size() > kMaxPersonIdLength)
        return false;
    return std::all_of(id.begin(), id.end(), [](QChar c) {
        return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-');
    });
}

// Turns "/backup/a/b.jpg" into a/b.jpg under backupDir(); a path without the prefix gives an empty
// string.
QString physicalPhotoPath(const QString& logicalPath)
{
    const QString prefix = QStringLiteral("/backup/");
    return logicalPath.startsWith(prefix) ? QDir(backupDir()).filePath(logicalPath.mid(prefix.size())) : QString();
}
} // namespace

// The best match counts, not the average, so a face that resembles one exemplar scores well even
// when it is far from the centroid.
float PhotoClassifier::personScore(const QVector<float>& embedding, const PersonCluster& person) const
{
    float score = embeddingSimilarity(embedding, person.centroid);
    for (const QVector<float>& e : person.exemplars)
        score = std::max(score, embeddingSimilarity(embedding, e));
    return score;
}

QString PhotoClassifier::assignPerson(const QVector<float>& embedding, const PhotoIndexEntry& entry,
                                      QVector<PersonCluster>& people)
{
    float best = -1.0f;
    float second = -1.0f;
    int bestIndex = -1;
    for (int i = 0; i < people.size(); ++i) {
        const float score = personScore(embedding, people[i]);
        if (score > best) {
            // The former best becomes the runner-up, which keeps second correct in a single pass.
            second = best;
            best = score;
            bestIndex = i;
        } else if (score > second) {
            second = score;
        }
    }
    const float threshold = embedderIsArcFace_ ? kAcceptArcFace : kAcceptSFace;
    if (bestIndex >= 0 && best >= threshold && (second < 0 || best - second >= kMargin)) {
        PersonCluster& person = people[bestIndex];
        // Only a confident match of 0.55 or more moves the centroid, so weak matches do not pull
        // it away. It is a running mean: with count 3, an old value of 0.2 and a new one of 0.6
        // give (3 * 0.2 + 0.6) / 4 = 0.3, before the vector is normalized again.
        if (person.centroid.size() == embedding.size() && best >= kCentroidUpdate) {
            const float n = float(std::max(1, person.count));
            for (int i = 0; i < embedding.size(); ++i)
                person.centroid[i] = (n * person.centroid[i] + embedding[i]) / (n + 1);
            l2Normalize(person.centroid);
        } else if (person.exemplars.size() < kMaxExemplars && best < kExemplarCeiling) {
            // A weaker match is kept as a separate view of the person, up to three of them, and
            // leaves the centroid unchanged.
            person.exemplars.append(embedding);
        }
        person.count += 1;
        return person.id;
    }
    PersonCluster person;
    person.id = QStringLiteral("p") + QUuid::createUuid().toString(QUuid::Id128).toLower();
    // Numbered by the current list size: with two people present, the new one gets number 3.
    person.name = QStringLiteral("人物 %1").arg(people.size() + 1);
    person.coverPath = entry.path;
    person.centroid = embedding;
    person.count = 1;
    people.append(person);
    return person.id;
}

// Returns true only when a new crop was stored; false also covers the normal case that the present
// cover is at least as large. coverArea and coverPath change only after the file is in place, so
// they describe the stored crop.
bool saveFaceCrop(const QString& user, const QString& device, PersonCluster* person, const QImage& image,
                  const FaceDetection& d, const PhotoIndexEntry& photo)
{
    if (!person || user.isEmpty() || device.isEmpty() || person->id.isEmpty())
        return false;
    const float area = std::max((d.y2 - d.y1) * (d.x2 - d.x1), 1.0f);
    const QString path = cropPath(user, device, person->id);
    // The area only counts while the file exists; a missing crop is replaced by a face of any
    // size.
    if (QFileInfo::exists(path) && area <= person->coverArea)
        return false;
    const QImage crop = faceCropImage(image, d);
    if (crop.isNull())
        return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString temp = path + QStringLiteral(".tmp");
    // The format is named explicitly because the .tmp ending does not tell it.
    QImageWriter writer(temp, "jpg");
    writer.setQuality(kCoverQuality);
    if (!writer.write(crop)) {
        QFile::remove(temp);
        return false;
    }
    // QFile::rename does not overwrite, so the old crop has to go first.
    QFile::remove(path);
    if (!QFile::rename(temp, path)) {
        QFile::remove(temp);
        return false;
    }
    person->coverArea = area;
    if (!photo.path.isEmpty())
        person->coverPath = photo.path;
    return true;
}

// Works in two stages for each person. Stored face boxes are preferred, since they need one image
// load and no detection; only a person without a usable box is searched for again in the photos
// that list the id. A stop request makes the loop pass over the remaining people.
void PhotoClassifier::refreshPersonCovers(UserDeviceIndex& index)
{
    QSet<QString> used;
    for (const PhotoIndexEntry& photo : qAsConst(index.photos))
        for (const QString& id : photo.personIds)
            used.insert(id);
    const float threshold = embedderIsArcFace_ ? kAcceptArcFace : kAcceptSFace;
    for (PersonCluster& person : index.people) {
        if (!used.contains(person.id) || stopRequested_.load())
            continue;
        int bestPhoto = -1;
        FaceBox bestBox;
        for (int i = 0; i < index.photos.size(); ++i) {
            for (const FaceBox& face : index.photos[i].faces) {
                // Written as a negated comparison, so a NaN size is refused along with zero and
                // negative ones.
                if (face.id != person.id || !(face.nw > 0) || !(face.nh > 0))
                    continue;
                // Sizes are fractions of the photo, so the face that fills most of its picture
                // wins, whatever the pixel count.
                if (bestPhoto < 0 || face.nw * face.nh > bestBox.nw * bestBox.nh) {
                    bestPhoto = i;
                    bestBox = face;
                }
                break;
            }
        }
        if (bestPhoto >= 0) {
            const PhotoIndexEntry& photo = index.photos[bestPhoto];
            const QImage image = loadImageForClassify(physicalPhotoPath(photo.path));
            if (image.isNull())
                continue;
            FaceDetection d;
            // Scales the box to the loaded image: nx 0.25 and nw 0.5 at a width of 800 give x1 =
            // 200 and x2 = 600.
            d.x1 = image.width() * bestBox.nx;
            d.y1 = image.height() * bestBox.ny;
            d.x2 = (bestBox.nx + bestBox.nw) * image.width();
            d.y2 = (bestBox.ny + bestBox.nh) * image.height();
            d.score = 1.0f;
            saveFaceCrop(index.user, index.device, &person, image, d, photo);
            continue;
        }
        if (!faceRecognitionReady())
            continue;
        for (const PhotoIndexEntry& photo : qAsConst(index.photos)) {
            if (!photo.personIds.contains(person.id))
                continue;
            const QImage image = loadImageForClassify(physicalPhotoPath(photo.path));
            QVector<FaceDetection> found;
            if (image.isNull() || !detectFaces(image, &found) || found.isEmpty())
                continue;
            // Starts below -1, so a face that scores -1 is still recorded; the threshold decides
            // afterwards.
            float bestScore = -2.0f;
            int kept = -1;
            for (int k = 0; k < found.size(); ++k) {
                const QVector<float> embedding = embedFace(image, found[k]);
                if (embedding.isEmpty())
                    continue;
                const float score = personScore(embedding, person);
                if (score > bestScore) {
                    bestScore = score;
                    kept = k;
                }
            }
            if (kept >= 0 && bestScore >= threshold) {
                saveFaceCrop(index.user, index.device, &person, image, found[kept], photo);
                // The first photo with a sufficient match settles it; later photos are not
                // compared for size.
                break;
            }
        }
    }
}

// Deletes each .jpg in the scope's face folder whose name is not the id of a current person, so
// the index must hold its full list of people; with an empty list, all crops go.
void cleanupFaceCrops(const UserDeviceIndex& index)
{
    QSet<QString> kept;
    for (const PersonCluster& person : index.people)
        kept.insert(person.id + QStringLiteral(".jpg"));
    // The id "x" is only a filler to obtain the folder.
    QDir faces(QFileInfo(cropPath(index.user, index.device, QStringLiteral("x"))).absolutePath());
    for (const QString& name : faces.entryList({QStringLiteral("*.jpg")}, QDir::Files))
        if (!kept.contains(name))
            faces.remove(name);
}

QByteArray PhotoClassifier::personAvatar(const QString& user, const QString& device, const QString& personId)
{
    const QString id = personId.trimmed();
    if (!validPersonId(id))
        return QByteArray();
    QFile file(cropPath(user, device, id));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// With a blank device the name changes in each scope of the user, compared by sanitized name
// without regard to case; otherwise in the one matching scope.
QJsonObject PhotoClassifier::renamePerson(const QString& user, const QString& device, const QString& personId,
                                          const QString& name)
{
    const QString id = personId.trimmed();
    const QString newName = name.trimmed();
    if (id.isEmpty() || newName.isEmpty())
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("invalid_name")}};
    QVector<UserDeviceIndex> changed;
    {
        QMutexLocker lock(&mutex_);
        QStringList keys;
        if (device.trimmed().isEmpty()) {
            const QString wanted = sanitizeBackupName(user, QStringLiteral("user")).toLower();
            for (auto it = indexes_.cbegin(); it != indexes_.cend(); ++it)
                if (sanitizeBackupName(it->user, QStringLiteral("user")).toLower() == wanted)
                    keys << it.key();
        } else {
            keys << scopeKey(user, device);
        }
        for (const QString& key : keys) {
            auto it = indexes_.find(key);
            if (it == indexes_.end())
                continue;
            bool touched = false;
            for (PersonCluster& person : it->people)
                if (person.id == id) {
                    person.name = newName;
                    touched = true;
                }
            if (touched) {
                rebuildOverviews(*it);
                // A copy is taken under the lock, after the overviews are rebuilt, so the file
                // writing below needs no lock and sees the finished state.
                changed.append(*it);
            }
        }
    }
    if (changed.isEmpty())
        return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("not_found")}};
    for (const UserDeviceIndex& index : qAsConst(changed))
        writeScopeIndex(index);
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("id"), id}, {QStringLiteral("name"), newName}};
}
