/*
 * Keeps each account's photo collections in one JSON file and answers requests to list, create,
 * change and delete them. An update is validated first, then the file is read, changed in memory
 * and written back whole under one mutex. Revision numbers detect clients working from an outdated
 * copy, and limits on collections and paths bound the file's growth. The file helpers take no lock
 * themselves; the service methods hold the mutex around them.
 */
#include "server/photos/photo_collections.h"

#include "common/atomic_file.h"
#include "common/logger.h"
#include "common/paths.h"
#include "server/accounts/name_characters.h"
#include "server/photos/photo_records.h"
#include "server/photos/photo_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {
constexpr int kMaxIdLength = 64;
constexpr int kMaxNameLength = 32;
constexpr int kMaxPathLength = 1024;
constexpr int kMaxPaths = 2000;
constexpr int kMaxSafeUserLength = 80;
// What one account keeps, so that its file stays small enough to be read and written whole on
// every request: 100 collections, 20000 paths in all.
constexpr int kMaxCollections = 100;
constexpr int kMaxStoredPaths = 20000;
// Characters that Windows does not allow in file names.
const QString kForbiddenNameChars = QStringLiteral("\\/:*?\"<>|");

QJsonObject failure(const char* code)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QLatin1String(code)}};
}

// Letters and digits of any script in the basic plane pass; a character stored as a surrogate pair
// fails, because its halves are tested one by one.
bool isValidCollectionId(const QString& id)
{
    if (id.isEmpty() || id.size() > kMaxIdLength)
        return false;
    for (const QChar c : id) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-'))
            return false;
    }
    return true;
}

// Line breaks and tabs inside the name are dropped, not turned into spaces: "Trip\n2024" becomes
// "Trip2024".
QString cleanedName(const QString& text)
{
    QString name = text.trimmed();
    name.remove(QLatin1Char('\n'));
    name.remove(QLatin1Char('\r'));
    name.remove(QLatin1Char('\t'));
    return name;
}

// "rev" as a whole number, -1 when missing or not one.
qint64 revisionOf(const QJsonValue& value)
{
    // A number sent as a string, such as "3", is refused too.
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // A fraction does not survive the round trip: 2.5 becomes 2, which differs, so the answer is
    // -1.
    if (number != double(qint64(number)))
        return -1;
    return qint64(number);
}

// A file that exists in the user's backup folder by its real path (no link leads out).
bool isBackupFile(const QString& logicalPath, const QString& ownFolder)
{
    // Swaps the logical prefix for the real folder: "/backup/user/a.jpg" becomes backupDir() plus
    // "/user/a.jpg".
    const QFileInfo file(backupDir() + logicalPath.mid(int(qstrlen("/backup"))));
    if (!file.isFile())
        return false;
    const QString real = file.canonicalFilePath();
    // The added slash keeps a folder "ann" from matching "anna". An empty ownFolder means the
    // user's folder does not exist; without that check the prefix would be a bare "/", which
    // matches any absolute Unix path.
    return !ownFolder.isEmpty() && real.startsWith(ownFolder + QLatin1Char('/'));
}

// Paths of files in the user's own backup folder, each once, at most 2000.
QJsonArray acceptedPaths(const QJsonArray& requested, const QString& user)
{
    // The prefix follows the backup folder the file service gives the user.
    const QString own = sanitizeBackupName(user, QStringLiteral("user"));
    const QString prefix = QStringLiteral("/backup/") + own + QLatin1Char('/');
    const QString ownFolder = QFileInfo(backupDir() + QLatin1Char('/') + own).canonicalFilePath();
    QJsonArray paths;
    QSet<QString> seen;
    for (const QJsonValue& value : requested) {
        // The limit counts accepted paths, so rejected entries and duplicates do not use it up.
        if (paths.size() >= kMaxPaths)
            break;
        const QString path = value.toString();
        // Rejected paths are left out without failing the request. The check that touches the disk
        // comes last, after the cheap text checks. A value that is not a string reads as empty and
        // fails the prefix test.
        if (path.size() > kMaxPathLength || !path.startsWith(prefix) || path.contains(QLatin1String(".."))
            || path.contains(QLatin1Char('\\')) || seen.contains(path) || !isBackupFile(path, ownFolder))
            continue;
        seen.insert(path);
        paths.append(path);
    }
    return paths;
}

int storedPathCount(const QJsonArray& items)
{
    int count = 0;
    for (const QJsonValue& item : items)
        count += item.toObject().value(QStringLiteral("paths")).toArray().size();
    return count;
}
} // namespace

// Turns a user name into a file name: "a/b" gives "a_b", "..x" gives "x", and a name of dots alone
// gives "user".
QString safeCollectionUser(const QString& user)
{
    QString name = user.trimmed();
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || kForbiddenNameChars.contains(c))
            c = QLatin1Char('_');
    }
    name = name.trimmed();
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    if (name.isEmpty())
        name = QStringLiteral("user");
    return name.left(kMaxSafeUserLength);
}

// Creates the folder as a side effect, for reads as well as writes.
QString collectionsFilePath(const QString& user)
{
    const QString folder = dataDir() + QStringLiteral("/photos/collections");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + safeCollectionUser(user) + QStringLiteral(".json");
}

// A missing file is a normal empty account. A file that exists but cannot be opened or parsed also
// gives an empty array, and the damaged flag is what tells the two apart.
QJsonArray readCollections(const QString& user, bool* damaged)
{
    if (damaged)
        *damaged = false;
    const QString path = collectionsFilePath(user);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (damaged)
            *damaged = QFileInfo::exists(path);
        return QJsonArray();
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        if (damaged)
            *damaged = true;
        return QJsonArray();
    }
    return document.object().value(QStringLiteral("items")).toArray();
}

bool writeCollections(const QString& user, const QJsonArray& items)
{
    const QString path = collectionsFilePath(user);
    QString error;
    if (writeFileAtomic(path, QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson(QJsonDocument::Compact), &error))
        return true;
    logError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    return false;
}

QJsonObject collectionItemJson(const QString& id, const QString& name, const QJsonArray& paths, qint32 rev)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("paths"), paths},
                       {QStringLiteral("rev"), rev}};
}

QJsonObject PhotoService::collectionsJson(const QString& user)
{
    QMutexLocker lock(&collectionsMutex_);
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), readCollections(user)}};
}

// The caller sends the revision it last saw, or 0 to create. A creation stores revision 1; an
// update sent with 1 stores 2; sending 1 again is then a conflict, answered with the stored item
// so the caller can catch up. The conflict flag stays false for other failures.
QJsonObject PhotoService::updateCollection(const QString& user, const QJsonObject& body, bool* conflict)
{
    if (conflict)
        *conflict = false;
    const QString id = body.value(QStringLiteral("id")).toString().trimmed();
    // Needs the JSON value true; 1 or "true" is handled as an ordinary update.
    const bool remove = body.value(QStringLiteral("delete")) == QJsonValue(true);
    const qint64 rev = revisionOf(body.value(QStringLiteral("rev")));
    const QString given = body.value(QStringLiteral("name")).toString();
    const QString name = cleanedName(given);
    if (!isValidCollectionId(id) || rev < 0)
        return failure("invalid_collection");
    if (!remove && name.isEmpty())
        return failure("invalid_name");
    // Judged as sent: the cleaning would quietly drop a tab or a trailing U+0085.
    if (!remove && hasUnwritableNameCharacter(given))
        return failure(kUnwritableNameCode);
    if (!remove && name.size() > kMaxNameLength)
        return failure("name_too_long");
    // Done before locking, so the file checks for up to 2000 accepted paths do not hold up other
    // requests.
    const QJsonArray paths = acceptedPaths(body.value(QStringLiteral("paths")).toArray(), user);

    // Held from the read through the write, so two updates with the same revision cannot both
    // succeed.
    QMutexLocker lock(&collectionsMutex_);
    bool damaged = false;
    QJsonArray items = readCollections(user, &damaged);
    const int collectionsBefore = items.size();
    const int pathsBefore = storedPathCount(items);
    int found = -1;
    for (int i = 0; i < items.size(); ++i) {
        if (items.at(i).toObject().value(QStringLiteral("id")).toString() == id) {
            found = i;
            break;
        }
    }
    const auto conflictAnswer = [conflict](const QJsonObject* stored) {
        if (conflict)
            *conflict = true;
        QJsonObject answer = failure("rev_conflict");
        if (stored)
            answer.insert(QStringLiteral("item"), *stored);
        return answer;
    };
    QJsonObject item;
    if (found < 0) {
        // An unknown id accepts a creation and nothing else. Deleting it, or updating it with a
        // revision above 0, is a conflict without an item, as when the collection is already gone.
        if (remove || rev != 0)
            return conflictAnswer(nullptr);
        item = collectionItemJson(id, name, paths, 1);
        items.append(item);
    } else {
        const QJsonObject stored = items.at(found).toObject();
        const qint64 storedRev = qint64(stored.value(QStringLiteral("rev")).toDouble());
        if (rev != storedRev)
            return conflictAnswer(&stored);
        if (remove) {
            items.removeAt(found);
        } else {
            // Name and paths are replaced as a whole, not merged with the stored ones.
            item = collectionItemJson(id, name, paths, qint32(storedRev + 1));
            items[found] = item;
        }
    }
    // A change that grows the account past its bounds is refused; one that shrinks it passes.
    const int pathsAfter = storedPathCount(items);
    // With 100 collections stored, adding one gives 101 and is refused. An account already holding
    // 25000 paths may go down to 24000 but not up to 25001.
    if ((items.size() > kMaxCollections && items.size() > collectionsBefore)
        || (pathsAfter > kMaxStoredPaths && pathsAfter > pathsBefore))
        return failure("collection_limit");
    // A damaged file is kept for a look before the write replaces it.
    if (damaged)
        keepAsideBadFile(collectionsFilePath(user), QStringLiteral("collections file cannot be parsed"));
    if (!writeCollections(user, items))
        return failure("write_failed");
    if (remove)
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("deleted"), true}, {QStringLiteral("id"), id}};
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("item"), item}};
}
