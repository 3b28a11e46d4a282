/*
 * Prepares and serves the browsing answers of the classification indexes. rebuildOverviews turns
 * the photos and person clusters of one index into JSON arrays stored in that index; overview and
 * sceneItems later pick, sum or join these arrays while holding mutex_. Scenes and people
 * therefore show the state of the last rebuild, while photo counters are read from the photos
 * directly. rebuildOverviews and the two answer builders take no lock themselves, and overview
 * calls the builders with the lock held.
 */
#include "server/photos/photo_classifier.h"

#include <QJsonArray>

#include <algorithm>

// What clients browse of the classification indexes: per index the scene and people overviews
// with their item lists, and the status answer for one device or all devices of a user.

namespace {
const QString kOther = QStringLiteral("other");
const QString kReady = QStringLiteral("ready");
const QString kIdle = QStringLiteral("idle");
// Both edges must exceed this for a face box to be sent: a face of 0.05 by 0.01 is left out.
constexpr float kMinFaceEdge = 0.02f;

using Counts = QHash<QString, int>;

// Comes-before test of the unstable sorts: the larger count first.
bool lessByOrder(const Counts& counts, const QString& a, const QString& b)
{
    // Equal counts give false in both directions, as std::sort requires; such keys may come out in
    // either order.
    return counts.value(a, 0) > counts.value(b, 0);
}

QStringList sortedByCount(const Counts& counts, QStringList keys)
{
    std::sort(keys.begin(), keys.end(), [&counts](const QString& a, const QString& b) { return lessByOrder(counts, a, b); });
    return keys;
}

// Qt's string hash with seed 0: h = 31 * h + c over the UTF-16 code units.
quint32 coverPathHash(const QString& path)
{
    // Unsigned, so overflow wraps at 32 bits instead of being undefined. The path "ab" gives 97,
    // then 31 * 97 + 98 = 3105; an empty path gives 0.
    quint32 h = 0;
    for (const QChar c : path)
        h = 31 * h + c.unicode();
    return h;
}

int coverRevision(const PersonCluster& person)
{
    // The area is cut to a whole number of at least 1, going through qint64 because a float beyond
    // the quint32 range must not be converted directly. Path "ab" with area 2500.7 gives 3105 ^
    // 2500 = 1509. A new cover path or area thus normally gives a new revision, which may be
    // negative as an int.
    const quint32 area = person.coverArea > 1.0f ? quint32(qint64(person.coverArea)) : 1u;
    return int(coverPathHash(person.coverPath) ^ area);
}

QString readyMessage(int count) { return QStringLiteral("已归类备份图片 %1 张").arg(count); }
} // namespace

// With no face, or one too small, the result is the plain file item, so readers must treat the
// four face fields as optional.
QJsonObject fileItemJsonWithFace(const PhotoIndexEntry& entry, const FaceBox* face)
{
    QJsonObject item = fileItemJson(entry);
    if (face && face->nw > kMinFaceEdge && face->nh > kMinFaceEdge) {
        item.insert(QStringLiteral("fx"), double(face->nx));
        item.insert(QStringLiteral("fy"), double(face->ny));
        item.insert(QStringLiteral("fw"), double(face->nw));
        item.insert(QStringLiteral("fh"), double(face->nh));
    }
    return item;
}

void PhotoClassifier::rebuildOverviews(UserDeviceIndex& index)
{
    Counts sceneCounts;
    QHash<QString, QString> sceneCovers;
    QHash<QString, QJsonArray> sceneLists;
    QStringList sceneOrder;
    Counts personCounts;
    QHash<QString, QJsonArray> personLists;
    QStringList personOrder;
    for (const PhotoIndexEntry& photo : qAsConst(index.photos)) {
        // Every photo falls into exactly one scene, so the scene counts add up to the number of
        // photos.
        const QString scene = photo.sceneId.isEmpty() ? kOther : photo.sceneId;
        // Tested before the increment, because operator[] inserts the key. The first photo met
        // becomes the cover.
        if (!sceneCounts.contains(scene)) {
            sceneOrder << scene;
            sceneCovers.insert(scene, photo.path);
        }
        ++sceneCounts[scene];
        sceneLists[scene].append(fileItemJsonWithFace(photo, nullptr));
        // A photo counts for each person on it, so the people counts can add up to more than the
        // photos.
        for (const QString& personId : photo.personIds) {
            if (!personCounts.contains(personId))
                personOrder << personId;
            ++personCounts[personId];
            // Stays null when no box with this id has a positive size; the photo is still listed,
            // without face fields.
            const FaceBox* face = nullptr;
            for (const FaceBox& box : photo.faces) {
                if (box.id == personId && box.nw > 0 && box.nh > 0) {
                    face = &box;
                    break;
                }
            }
            personLists[personId].append(fileItemJsonWithFace(photo, face));
        }
    }
    index.sceneItems = sceneLists;
    index.scenes = QJsonArray();
    for (const QString& scene : sortedByCount(sceneCounts, sceneOrder)) {
        index.scenes.append(QJsonObject{{QStringLiteral("id"), scene},
                                        {QStringLiteral("name"), sceneDisplayName(scene)},
                                        {QStringLiteral("count"), sceneCounts.value(scene)},
                                        {QStringLiteral("coverPath"), sceneCovers.value(scene)}});
    }
    QHash<QString, const PersonCluster*> people;
    for (const PersonCluster& person : qAsConst(index.people))
        people.insert(person.id, &person);
    index.peopleOverview = QJsonArray();
    // Advances only for people without a name: a named person followed by two unnamed ones gives
    // 人物 1 and 人物 2. Numbers follow the count order, so a rebuild can hand them out differently.
    int running = 1;
    // Only ids found on photos appear: a cluster without photos gets no entry, and an id without a
    // cluster gets a numbered name and coverRev 0.
    for (const QString& personId : sortedByCount(personCounts, personOrder)) {
        const PersonCluster* person = people.value(personId, nullptr);
        QString name = person ? person->name : QString();
        if (name.isEmpty())
            name = QStringLiteral("人物 %1").arg(running++);
        QString cover = person ? person->coverPath : QString();
        QJsonArray items = personLists.value(personId);
        bool coverFound = false;
        // Moves the cover photo to the front and keeps the order of the rest: with cover b, the
        // list a, b, c becomes b, a, c.
        if (!cover.isEmpty()) {
            QJsonArray first;
            QJsonArray rest;
            for (const QJsonValue& item : qAsConst(items)) {
                if (item.toObject().value(QStringLiteral("path")).toString() == cover)
                    first.append(item);
                else
                    rest.append(item);
            }
            if (!first.isEmpty()) {
                coverFound = true;
                for (const QJsonValue& item : qAsConst(rest))
                    first.append(item);
                items = first;
            }
        }
        // A cover that is unset or not among the person's photos gives way to the first item, so
        // coverPath names the head of the list in either case.
        if (!coverFound && !items.isEmpty())
            cover = items.first().toObject().value(QStringLiteral("path")).toString();
        personLists.insert(personId, items);
        index.peopleOverview.append(QJsonObject{{QStringLiteral("id"), personId},
                                                {QStringLiteral("name"), name},
                                                {QStringLiteral("count"), personCounts.value(personId)},
                                                {QStringLiteral("coverPath"), cover},
                                                {QStringLiteral("coverRev"), person ? coverRevision(*person) : 0},
                                                {QStringLiteral("device"), index.device}});
    }
    index.personItems = personLists;
}

// Also the base of the summed answers in overview, which take their status fields from here. In
// states other than ready and idle the message is statusMessage_ instead of a count.
QJsonObject PhotoClassifier::emptyOverviewJson() const
{
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("photoCount"), 0},
                       {QStringLiteral("indexedCount"), 0},
                       {QStringLiteral("total"), 0},
                       {QStringLiteral("scenes"), QJsonArray()},
                       {QStringLiteral("people"), QJsonArray()},
                       {QStringLiteral("indexStatus"), indexStatus_},
                       {QStringLiteral("message"), indexStatus_ == kReady || indexStatus_ == kIdle
                                                       ? readyMessage(0)
                                                       : statusMessage_}};
}

QJsonObject PhotoClassifier::indexOverviewJson(const UserDeviceIndex& index) const
{
    const int n = index.photos.size();
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("photoCount"), n},
                       {QStringLiteral("indexedCount"), n},
                       {QStringLiteral("total"), n},
                       {QStringLiteral("scenes"), index.scenes},
                       {QStringLiteral("people"), index.peopleOverview},
                       {QStringLiteral("indexStatus"), indexStatus_},
                       {QStringLiteral("message"), indexStatus_ == kReady || indexStatus_ == kIdle ? readyMessage(n)
                                                                                                   : statusMessage_},
                       {QStringLiteral("user"), index.user},
                       {QStringLiteral("device"), index.device}};
}

QJsonObject PhotoClassifier::overview(const QString& user, const QString& device)
{
    QMutexLocker lock(&mutex_);
    if (user.trimmed().isEmpty()) {
        // Library-wide: the photo count of every index; the other counters stay those of no index.
        int photos = 0;
        for (const UserDeviceIndex& index : qAsConst(indexes_))
            photos += index.photos.size();
        QJsonObject answer = emptyOverviewJson();
        answer.insert(QStringLiteral("photoCount"), photos);
        return answer;
    }
    if (!device.trimmed().isEmpty()) {
        const UserDeviceIndex* index = findScopeIndex(user, device);
        return index ? indexOverviewJson(*index) : emptyOverviewJson();
    }
    const QVector<const UserDeviceIndex*> found = userScopeIndexes(user);
    if (found.isEmpty())
        return emptyOverviewJson();
    // A single index answers as if its device had been asked for, with user and device included;
    // the summed answer below has neither.
    if (found.size() == 1)
        return indexOverviewJson(*found.first());
    int total = 0;
    Counts sums;
    QHash<QString, QString> covers;
    QStringList sceneOrder;
    QJsonArray people;
    for (const UserDeviceIndex* index : found) {
        total += index->photos.size();
        // Sums the prepared arrays, not the photos: beach with 3 on one device and 4 on the next
        // gives 7, with the cover of the first.
        for (const QJsonValue& value : index->scenes) {
            const QJsonObject scene = value.toObject();
            const QString id = scene.value(QStringLiteral("id")).toString();
            if (!sums.contains(id)) {
                sceneOrder << id;
                covers.insert(id, scene.value(QStringLiteral("coverPath")).toString());
            }
            sums[id] += scene.value(QStringLiteral("count")).toInt(0);
        }
        // People are not merged across devices: an id present in two indexes yields two entries,
        // told apart by their device field and not sorted again by count.
        for (const QJsonValue& person : index->peopleOverview)
            people.append(person);
    }
    QJsonArray scenes;
    for (const QString& id : sortedByCount(sums, sceneOrder)) {
        scenes.append(QJsonObject{{QStringLiteral("id"), id},
                                  {QStringLiteral("name"), sceneDisplayName(id)},
                                  {QStringLiteral("count"), sums.value(id)},
                                  {QStringLiteral("coverPath"), covers.value(id)}});
    }
    QJsonObject answer = emptyOverviewJson();
    answer.insert(QStringLiteral("photoCount"), total);
    answer.insert(QStringLiteral("indexedCount"), total);
    answer.insert(QStringLiteral("total"), total);
    answer.insert(QStringLiteral("scenes"), scenes);
    answer.insert(QStringLiteral("people"), people);
    // The base answer carries the message for 0 photos, which has to be replaced; in other states
    // its statusMessage_ stays.
    if (indexStatus_ == kReady || indexStatus_ == kIdle)
        answer.insert(QStringLiteral("message"), readyMessage(total));
    return answer;
}

QJsonObject PhotoClassifier::sceneItems(const QString& kind, const QString& id, const QString& user,
                                        const QString& device)
{
    QMutexLocker lock(&mutex_);
    QVector<const UserDeviceIndex*> found;
    if (!device.trimmed().isEmpty()) {
        if (const UserDeviceIndex* index = findScopeIndex(user, device))
            found.append(index);
    } else {
        found = userScopeIndexes(user);
    }
    QJsonArray items;
    for (const UserDeviceIndex* index : qAsConst(found)) {
        // Any kind other than "scene" reads the people lists. An id without a list adds nothing,
        // and the answer is still ok.
        const QHash<QString, QJsonArray>& lists = kind == QLatin1String("scene") ? index->sceneItems : index->personItems;
        for (const QJsonValue& item : lists.value(id))
            items.append(item);
    }
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), items}};
}
