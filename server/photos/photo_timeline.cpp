/*
 * Turns the per-scope photo lists held in scopeLists_ into JSON for clients. timeline,
 * timelineDelta and backupItems load the scope, then read its list under mutex_; where no list
 * with a version of at least 1 exists, quickBuild scans the backup folder and installs one. The
 * lock is taken in short stretches, so a list is looked up again by key after a gap instead of
 * being held on to. The version ties the answers together: a page asked for under another version
 * gets a reset, and timelineDelta sends single changes only while the change log covers the gap.
 */
#include "server/photos/photo_classifier.h"

#include "server/photos/capture_time.h"
#include "server/photos/photo_cache_files.h"

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>

// The answers through which clients read a device's library: timeline pages newest first,
// the change feed since a version (unchanged, delta or reset), and the backup item list.
// They never fail: missing names and scopes give empty answers with "ok" true.

namespace {
constexpr int kMaxPageItems = 1000;

const QString kOk = QStringLiteral("ok");
const QString kItems = QStringLiteral("items");
const QString kVersion = QStringLiteral("version");
const QString kStale = QStringLiteral("stale");

bool missing(const QString& text) { return text.trimmed().isEmpty(); }

// A path without a slash comes back whole: lastIndexOf gives -1, so mid starts at 0.
QString nameOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// The duration is left out when it is not above 0, so a client sees no key instead of a zero
// length.
QJsonObject videoItemJson(const PhotoIndexEntry& entry)
{
    QJsonObject item = fileItemJson(entry);
    if (entry.durationMs > 0)
        item.insert(QStringLiteral("durationMs"), double(entry.durationMs));
    return item;
}

// The name alone decides: whatever isTimelineImage does not accept is described as a video.
QJsonObject itemJsonByKind(const PhotoIndexEntry& entry)
{
    return isTimelineImage(nameOf(entry.path)) ? fileItemJson(entry) : videoItemJson(entry);
}

// "2024-05-01T08:30:00Z": the civil date of the UTC day, without the locale machinery of
// QDateTime::toString (pages format a thousand of these).
QString isoUtcText(qint64 ms)
{
    // Rounds towards the earlier second, as plain division would round times before 1970 up. For
    // -1 ms this gives -((1 + 999) / 1000) = -1, the last second of 1969, where -1 / 1000 would
    // give 0.
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    // The same downward rounding for days keeps secondOfDay within 0 to 86399: second -1 is day
    // -1, second 86399.
    qint64 days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const qint64 secondOfDay = seconds - days * 86400;
    // Moves day zero from 1970-01-01 to 1 March of year 0. With years starting in March the leap
    // day comes last, so month lengths follow one formula. 2024-05-01 is day 19844 and becomes
    // 739312: era 5, dayOfEra 8827, yearOfEra 24, dayOfYear 61.
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March. Continuing the example, (5 * 61 + 2) / 153 = 2, the day is 61 - 308 / 5 +
    // 1 = 1, and the month is 2 + 3 = 5.
    const qint64 monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February are months 10 and 11 of the March-based year, so they belong to the
    // next civil year.
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // The fixed text below has room for exactly four year digits; other years go through Qt.
    if (year < 1 || year > 9999)
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
    char text[24];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", int(year), month, day, int(secondOfDay / 3600),
                  int(secondOfDay / 60 % 60), int(secondOfDay % 60));
    // The text is 20 characters long, which with its terminating zero fits the buffer of 24.
    return QString::fromLatin1(text, 20);
}

QJsonObject emptyPage(int offset)
{
    return QJsonObject{{kOk, true},          {QStringLiteral("timeline"), true}, {kItems, QJsonArray()},
                       {QStringLiteral("total"), 0}, {QStringLiteral("offset"), offset},
                       {QStringLiteral("limit"), 0}, {kVersion, 0}};
}
} // namespace

// "mtime" carries the capture time when one is known and the file time otherwise, or an empty
// string when neither is above 0. The suffix is lower case without its dot, and empty for a name
// that has no dot.
QJsonObject fileItemJson(const PhotoIndexEntry& entry)
{
    const QString name = nameOf(entry.path);
    const qint64 when = entry.takenMs > 0 ? entry.takenMs : entry.mtimeMs;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("isDir"), false},
        {QStringLiteral("size"), double(entry.size)},
        {QStringLiteral("mtime"), when > 0 ? isoUtcText(when) : QString()},
        {QStringLiteral("suffix"), dot < 0 ? QString() : name.mid(dot + 1).toLower()},
        {QStringLiteral("path"), entry.path},
    };
}

QJsonObject mediaListJson(const QVector<PhotoIndexEntry>& photos, const QVector<PhotoIndexEntry>& videos)
{
    QJsonArray photoItems;
    for (const PhotoIndexEntry& entry : photos)
        photoItems.append(fileItemJson(entry));
    QJsonArray videoItems;
    for (const PhotoIndexEntry& entry : videos)
        videoItems.append(videoItemJson(entry));
    return QJsonObject{{kOk, true}, {kItems, photoItems}, {QStringLiteral("videos"), videoItems}};
}

// Carries no items, only the current version and the total, so the client has to ask for the pages
// separately.
QJsonObject PhotoClassifier::timelineResetJson(qint64 version, int total, bool stale)
{
    QJsonObject answer{{kOk, true}, {QStringLiteral("reset"), true}, {kVersion, double(version)}, {QStringLiteral("total"), total}};
    if (stale)
        answer.insert(kStale, true);
    return answer;
}

QJsonObject PhotoClassifier::timelineUnchangedJson(qint64 version)
{
    return QJsonObject{{kOk, true}, {QStringLiteral("unchanged"), true}, {kVersion, double(version)}};
}

// Fills order from items, newest first, and leaves items as they are. timeline calls it with
// mutex_ held.
void PhotoClassifier::buildOrder(PhotoScopeList& list)
{
    // The paths are copied while the items are walked in storage order (their string headers
    // are then touched in the order they were allocated), sorted as values and moved into place.
    struct TimelineRef {
        qint64 timeMs;
        QString path;
    };
    std::vector<TimelineRef> refs;
    refs.reserve(size_t(list.items.size()));
    // The same choice of capture time before file time as in fileItemJson, so the order agrees
    // with the dates the client is shown.
    for (auto it = list.items.cbegin(); it != list.items.cend(); ++it)
        refs.push_back({it->takenMs >= 1 ? it->takenMs : it->mtimeMs, it.key()});
    std::sort(refs.begin(), refs.end(), [](const TimelineRef& a, const TimelineRef& b) {
        if (a.timeMs != b.timeMs)
            return a.timeMs > b.timeMs;
        // Paths are unique keys, so equal times still sort in one fixed way. Without this, a
        // rebuilt order could swap such items and a client would see them twice or not at all
        // across pages.
        return a.path < b.path;
    });
    list.order.clear();
    list.order.reserve(int(refs.size()));
    for (TimelineRef& ref : refs)
        list.order.append(std::move(ref.path));
    list.orderValid = true;
}

// Serves one page. An offset below 0 counts as 0, and an offset past the end gives an empty page
// that still carries the total.
QJsonObject PhotoClassifier::timeline(const QString& user, const QString& device, int offset, int limit,
                                      qint64 version)
{
    if (missing(user) || missing(device))
        return emptyPage(0);
    ensureScopeLoaded(user, device);
    const QString key = scopeKey(user, device);
    bool present = false;
    bool stale = false;
    {
        QMutexLocker lock(&mutex_);
        readFileListVersions();
        const auto it = scopeLists_.find(key);
        if (it != scopeLists_.end() && it->version >= 1) {
            present = true;
            stale = it->stale;
            it->user = user;
            it->device = device;
        }
    }
    // Called after mutex_ is released, like the other calls to scheduleScopeRescan in these
    // methods. The page is still answered from the stale list and marked as such.
    if (present && stale)
        scheduleScopeRescan(user, device);
    // Called for its side effect: with no usable list it scans the folder and installs one. Of its
    // answer only the stale flag is read.
    if (!present)
        stale = timelineDelta(user, device, 0, false).value(kStale).toBool(false);
    offset = qMax(offset, 0);

    QMutexLocker lock(&mutex_);
    // The lock was free in between, so the list may have been replaced or dropped and the earlier
    // iterator cannot be reused.
    const auto it = scopeLists_.find(key);
    if (it == scopeLists_.end())
        return emptyPage(offset);
    PhotoScopeList& list = it.value();
    // A page asked with the version of the pages before it comes from that same order, or says
    // that the list moved on: pages of an order that changed between them repeat and miss items.
    if (version > 0 && list.version != version)
        return timelineResetJson(list.version, list.items.size(), stale);
    // The order is sorted for the first page that needs it and reused for later ones while
    // orderValid holds.
    if (!list.orderValid)
        buildOrder(list);
    const int total = list.order.size();
    // A limit of 0 or less means the whole list, without the cap. With 2500 items, offset 2400 and
    // limit 5000, the limit becomes 1000 and the page holds min(1000, 100) = 100 items. The answer
    // reports the limit used, not the one asked for.
    const int effectiveLimit = limit > 0 ? qMin(limit, kMaxPageItems) : total;
    QJsonArray items;
    if (effectiveLimit > 0 && offset < total) {
        const int count = qMin(effectiveLimit, total - offset);
        for (int i = offset; i < offset + count; ++i) {
            const auto entry = list.items.constFind(list.order.at(i));
            // A path in the order without an entry is skipped, so a page can hold fewer items than
            // count.
            if (entry != list.items.cend())
                items.append(itemJsonByKind(entry.value()));
        }
    }
    QJsonObject answer{{kOk, true},
                       {QStringLiteral("timeline"), true},
                       {kVersion, double(list.version)},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("offset"), offset},
                       {QStringLiteral("limit"), effectiveLimit},
                       {kItems, items}};
    if (stale)
        answer.insert(kStale, true);
    return answer;
}

// Folds the log after since into one final state per path, listed in the order in which the paths
// first changed. The caller must hold mutex_ and have checked that the log covers the whole gap,
// because nothing here notices a missing change.
QJsonObject PhotoClassifier::deltaAnswer(const QString& key, const PhotoScopeList& list, qint64 since, bool stale) const
{
    QStringList paths;
    QHash<QString, const ScopeChange*> latest;
    // This copy has to outlive latest, which stores pointers to its elements.
    const QList<ScopeChange> log = changeLogs_.value(key);
    for (const ScopeChange& change : log) {
        if (change.version <= since)
            continue;
        const auto known = latest.find(change.entry.path);
        if (known == latest.end()) {
            paths << change.entry.path;
            latest.insert(change.entry.path, &change);
        } else {
            // The later change wins, which relies on the log running from old to new. A file added
            // in version 5 and removed in version 6 is reported only as removed.
            known.value() = &change;
        }
    }
    QJsonArray photos;
    QJsonArray videos;
    QJsonArray removed;
    for (const QString& path : qAsConst(paths)) {
        const ScopeChange* change = latest.value(path);
        if (change->removed)
            removed.append(path);
        else if (isTimelineImage(nameOf(path)))
            photos.append(fileItemJson(change->entry));
        else
            videos.append(videoItemJson(change->entry));
    }
    QJsonObject answer{{kOk, true},           {QStringLiteral("delta"), true}, {kVersion, double(list.version)},
                       {kItems, photos},      {QStringLiteral("videos"), videos},
                       {QStringLiteral("removed"), removed}};
    if (stale)
        answer.insert(kStale, true);
    return answer;
}

// Answers "unchanged" when since is the current version, a delta when the client wants one and the
// log reaches back far enough, and a reset otherwise. Without a usable list the answer comes from
// quickBuild.
QJsonObject PhotoClassifier::timelineDelta(const QString& user, const QString& device, qint64 since, bool delta)
{
    if (missing(user) || missing(device))
        return mediaListJson({}, {});
    ensureScopeLoaded(user, device);
    const QString key = scopeKey(user, device);
    bool present = false;
    {
        QMutexLocker lock(&mutex_);
        readFileListVersions();
        const auto it = scopeLists_.constFind(key);
        present = it != scopeLists_.cend() && it->version >= 1;
    }
    if (present) {
        bool stale = false;
        bool stillPresent = false;
        {
            QMutexLocker lock(&mutex_);
            const auto it = scopeLists_.find(key);
            if (it != scopeLists_.end() && it->version >= 1) {
                stillPresent = true;
                it->user = user;
                it->device = device;
                stale = it->stale;
            }
        }
        if (stillPresent) {
            if (stale)
                scheduleScopeRescan(user, device);
            QMutexLocker lock(&mutex_);
            const auto it = scopeLists_.constFind(key);
            if (it != scopeLists_.cend()) {
                const qint64 version = it->version;
                if (since > 0 && since == version) {
                    QJsonObject answer = timelineUnchangedJson(version);
                    if (stale)
                        answer.insert(kStale, true);
                    return answer;
                }
                const QList<ScopeChange> log = changeLogs_.value(key);
                // The log must hold every step from since + 1 up to version. With since 7 and
                // version 10 it has to start at 8 or earlier; if it starts at 9, change 8 is gone
                // and a reset follows. A since above the current version also ends in a reset.
                if (delta && since > 0 && since < version && !log.isEmpty() && log.first().version <= since + 1
                    && log.last().version >= version)
                    return deltaAnswer(key, it.value(), since, stale);
                return timelineResetJson(version, it->items.size(), stale);
            }
        }
    }
    // Reached when no list has a version yet, or when the list vanished between two locks.
    return quickBuild(user, device, since);
}

// Scans the scope's files without holding mutex_, then installs the result as the new list under
// the lock. It answers with "unchanged" or a reset, never with a delta.
QJsonObject PhotoClassifier::quickBuild(const QString& user, const QString& device, qint64 since)
{
    const QString key = scopeKey(user, device);
    // Taken before the scan, so a folder that changes while it runs is not recorded with a stamp
    // newer than what the scan saw.
    const DirStamps stamps = directoryStamps(backupScopeFolder(user, device));
    QVector<PhotoIndexEntry> images;
    QVector<PhotoIndexEntry> videos;
    scanFileEntry(user, device, &images, &videos, nullptr, true);
    PhotoItems fresh;
    fresh.reserve(qMax(1, images.size() + videos.size()));
    bool needsRescan = false;
    for (const PhotoIndexEntry& entry : qAsConst(images)) {
        fresh.insert(entry.path, entry);
        // One entry whose metadata was not read is enough to ask for a rescan, which is scheduled
        // at the end, outside the lock.
        needsRescan = needsRescan || !entry.metadataRead;
    }
    for (const PhotoIndexEntry& entry : qAsConst(videos)) {
        fresh.insert(entry.path, entry);
        needsRescan = needsRescan || !entry.metadataRead;
    }
    qint64 version = 0;
    int total = 0;
    {
        QMutexLocker lock(&mutex_);
        qint64 proposed = 0;
        const auto existing = scopeLists_.constFind(key);
        if (existing != scopeLists_.cend()) {
            proposed = existing->version;
            const PhotoItems old = existing->items;
            mergeConcurrentEdits(old, old, fresh);
            // Equal signatures keep the existing version, so clients holding it need not reload.
            // Different ones raise it by one, from 4 to 5 for example, while a version below 1 is
            // proposed as 0. The number finally used is the one bumpScopeVersion returns.
            if (scopeListSignature(fresh) != scopeListSignature(old))
                proposed = proposed >= 1 ? proposed + 1 : 0;
        }
        version = bumpScopeVersion(key, scopeListSignature(fresh), proposed);
        PhotoScopeList list;
        list.user = user;
        list.device = device;
        list.dirStamps = stamps;
        list.items = fresh;
        list.version = version;
        list.dirty = true;
        total = fresh.size();
        scopeLists_.insert(key, list);
        scheduleListSave();
        // The old log does not describe the step to this new list. With the log gone,
        // timelineDelta answers older versions with a reset.
        changeLogs_.remove(key);
    }
    if (needsRescan)
        scheduleScopeRescan(user, device);
    if (since > 0 && since == version)
        return timelineUnchangedJson(version);
    return timelineResetJson(version, total, false);
}

// Lists path, size and capture time for the scope. Unlike the timeline it rescans before
// answering, and its items come in storage order, not by date.
QJsonObject PhotoClassifier::backupItems(const QString& user, const QString& device)
{
    if (missing(user) || missing(device))
        return QJsonObject{{kOk, true}, {kItems, QJsonArray()}};
    ensureScopeLoaded(user, device);
    const QString key = scopeKey(user, device);
    bool stale = false;
    {
        QMutexLocker lock(&mutex_);
        const auto it = scopeLists_.constFind(key);
        stale = it != scopeLists_.cend() && it->stale;
    }
    rescanScope(user, device, stale);
    // The answer is dropped; the call makes sure a list exists, building one if the rescan left
    // none.
    timelineDelta(user, device, 0, false);
    scheduleScopeRescan(user, device);
    PhotoItems items;
    CaptureMap captures;
    {
        QMutexLocker lock(&mutex_);
        const auto it = scopeLists_.constFind(key);
        // Copied under the lock so that the JSON can be built without it; an unknown scope leaves
        // the copy empty.
        if (it != scopeLists_.cend())
            items = it->items;
        captures = captureMapFor(key);
    }
    QJsonArray answer;
    for (const PhotoIndexEntry& entry : qAsConst(items)) {
        // A time from the capture map goes before the one in the entry. There is no fallback to
        // the file time here, so takenMs can be 0.
        const qint64 userSet = captures.value(normalisePhotoPath(entry.path), 0);
        answer.append(QJsonObject{{QStringLiteral("path"), entry.path},
                                  {QStringLiteral("size"), double(entry.size)},
                                  {QStringLiteral("takenMs"), double(userSet > 0 ? userSet : entry.takenMs)}});
    }
    return QJsonObject{{kOk, true}, {kItems, answer}};
}

// Gives the paths newest first, but neither loads the scope nor sorts it: until the order is valid
// the result is empty.
QStringList PhotoClassifier::scopePaths(const QString& user, const QString& device)
{
    QMutexLocker lock(&mutex_);
    QStringList paths;
    const auto it = scopeLists_.constFind(scopeKey(user, device));
    if (it == scopeLists_.cend() || !it->orderValid)
        return paths;
    for (const QString& path : it->order) {
        const auto entry = it->items.constFind(path);
        if (entry != it->items.cend())
            paths << entry->path;
    }
    return paths;
}
