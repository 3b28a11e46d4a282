// Trash round trips, purge, the grace for vanished items, favorites across moves,
// and the per-user list files.
#include "common/storage_mark.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "server/storage/json_list_file.h"
#include "storage_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QtConcurrent>

#include <memory>
#include <numeric>

#include <sys/stat.h>

namespace {

// Accepts only UTC times with exactly three digits of fraction: 2020-01-01T00:00:00.000Z passes,
// the same text without .000 or without the Z does not.
const QRegularExpression kIsoWithMs(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

// The helpers read lists back through the service, as a client would, while seedList writes the
// list file directly, so a test can set up states that the service itself would not produce.
class TrashAndFavorites : public StorageFixture {
protected:
    // Not a passive look: listTrash also drops stale entries and writes the shorter list back.
    // Tests that care about what is on disk read the list file with readJsonArrayFile instead.
    QJsonArray trashItems(const QString& user) { return files_.listTrash(user).value(QStringLiteral("items")).toArray(); }
    QJsonArray favoriteItems(const QString& user)
    {
        return files_.listFavorites(user).value(QStringLiteral("items")).toArray();
    }
    // Keeps the order of the items, so callers can check sorting as well as content. An entry
    // without a path gives an empty string and still counts.
    static QStringList pathsOf(const QJsonArray& items)
    {
        QStringList paths;
        for (const QJsonValue& item : items)
            paths.append(item.toObject().value(QStringLiteral("path")).toString());
        return paths;
    }
    // The index follows the listing, newest first, so 0 is the latest deletion. Past the end of
    // the list the result is an empty string, not a failure.
    QString trashedId(const QString& user, int index = 0)
    {
        return trashItems(user).at(index).toObject().value(QStringLiteral("id")).toString();
    }
    // Replaces the whole list file. The assertion ends only this helper, so a test goes on after a
    // failed write, though it is then marked as failed.
    void seedList(const QString& kind, const QString& user, const QJsonArray& items)
    {
        ASSERT_TRUE(writeJsonArrayFile(FileService::metaFilePath(kind, user), items));
    }
};

// Follows one deletion through all its effects: the source is gone, the entry describes it, and
// the bytes lie in the user's trash folder under the entry's id.
TEST_F(TrashAndFavorites, DeletingMovesTheItemIntoTheHiddenTrash)
{
    put(home(kAlice, QStringLiteral("notes.txt")), "notes");
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/notes.txt"), &error)) << error.toStdString();
    EXPECT_FALSE(exists(home(kAlice, QStringLiteral("notes.txt"))));
    const QJsonObject entry = trashItems(kAlice).first().toObject();
    // keys() comes back sorted and the comparison is exact, so a field added to the entry or
    // renamed in it fails here.
    EXPECT_EQ(entry.keys(), (QStringList{QStringLiteral("deletedAt"), QStringLiteral("id"), QStringLiteral("isDir"),
                                         QStringLiteral("name"), QStringLiteral("path"), QStringLiteral("size")}));
    const QString id = entry.value(QStringLiteral("id")).toString();
    EXPECT_EQ(id.size(), 36);
    // The stored id is lower case and also names the item in the trash folder. Restoring accepts
    // it in upper case, as the next test shows, so the two spellings have to meet on this form.
    EXPECT_EQ(id, id.toLower());
    EXPECT_EQ(entry.value(QStringLiteral("name")).toString(), QStringLiteral("notes.txt"));
    EXPECT_EQ(entry.value(QStringLiteral("path")).toString(), QStringLiteral("/home/notes.txt"));
    EXPECT_EQ(entry.value(QStringLiteral("size")).toDouble(), 5);
    EXPECT_FALSE(entry.value(QStringLiteral("isDir")).toBool());
    EXPECT_TRUE(kIsoWithMs.match(entry.value(QStringLiteral("deletedAt")).toString()).hasMatch());
    // The item is stored under its id instead of its old name, so two deleted files of the same
    // name do not collide in the trash.
    EXPECT_EQ(contents(trashRootDir() + QStringLiteral("/alice/") + id), QByteArray("notes"));
    EXPECT_TRUE(QFileInfo(trashRootDir()).fileName().startsWith(QLatin1Char('.')));
    EXPECT_EQ(FileService::metaFilePath(QStringLiteral("trash"), kAlice), data_ + QStringLiteral("/trash/alice.json"));

    EXPECT_FALSE(files_.deleteToTrash(kAlice, QStringLiteral("/home/notes.txt"), &error));
    EXPECT_EQ(error, QStringLiteral("not_found"));
    // Another user's trash does not see it, and the trash is no logical path.
    EXPECT_TRUE(trashItems(kBob).isEmpty());
    // The admin tries both ways in, a logical path below /all and then an absolute path. They are
    // separate calls, so each has to refuse the trash folder itself.
    EXPECT_FALSE(files_.deleteToTrash(kAdmin, QStringLiteral("/all/.trash/alice/") + id, &error, true));
    EXPECT_EQ(error, QStringLiteral("forbidden"));
    EXPECT_FALSE(files_.trashAbsolutePath(kAdmin, trashRootDir() + QStringLiteral("/alice/") + id, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("forbidden"));
}

// Trashes three items, changes what stands at two of their old places, and restores a mixed batch,
// so that success, an unknown id and an occupied target meet in one reply.
TEST_F(TrashAndFavorites, RestoresToWhereItCameFrom)
{
    put(home(kAlice, QStringLiteral("album/a.jpg")), "a");
    put(home(kAlice, QStringLiteral("album/.meta")), "m");
    put(home(kAlice, QStringLiteral("solo.txt")), "solo");
    put(home(kAlice, QStringLiteral("clash.txt")), "old");
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/album"), &error));
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/solo.txt"), &error));
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/clash.txt"), &error));
    put(home(kAlice, QStringLiteral("clash.txt")), "new");
    QDir().mkpath(home(kAlice, QStringLiteral("album"))); // an empty stand-in folder
    QString albumId, soloId, clashId;
    // The ids are matched by name, not by position, because quick deletions can share a
    // millisecond and then their order in the list says nothing.
    for (const QJsonValue& value : trashItems(kAlice)) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        const QString id = entry.value(QStringLiteral("id")).toString();
        (name == QLatin1String("album") ? albumId : name == QLatin1String("solo.txt") ? soloId : clashId) = id;
        if (name == QLatin1String("album")) {
            EXPECT_TRUE(entry.value(QStringLiteral("isDir")).toBool());
            // A folder is recorded with size 0 and its content is not added up: album holds two
            // one-byte files and still reports 0.
            EXPECT_EQ(entry.value(QStringLiteral("size")).toDouble(), 0);
        }
    }

    // The album's id is sent in upper case and must still match. The reply repeats ids as the
    // caller sent them, which is why the upper-case form is expected back below.
    const QJsonObject reply = files_.restoreFromTrash(kAlice, {albumId.toUpper(), QStringLiteral("0000000-unknown"), clashId});
    EXPECT_EQ(reply.keys(), (QStringList{QStringLiteral("failed"), QStringLiteral("ok"), QStringLiteral("paths"),
                                         QStringLiteral("restored")}));
    // One failed id is enough to make ok false, but with one of three restored there is no error
    // for the whole reply. The next call restores nothing and does carry one.
    EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(reply.contains(QStringLiteral("error")));
    EXPECT_EQ(reply.value(QStringLiteral("restored")).toArray(), QJsonArray{albumId.toUpper()});
    EXPECT_EQ(reply.value(QStringLiteral("paths")).toArray(), QJsonArray{QStringLiteral("/home/album")});
    const QJsonArray failed = reply.value(QStringLiteral("failed")).toArray();
    ASSERT_EQ(failed.size(), 2);
    // Failures keep the order of the request: the unknown id was sent before the clash, so it
    // comes first.
    EXPECT_EQ(failed.at(0).toObject().value(QStringLiteral("error")).toString(), QStringLiteral("not_found"));
    EXPECT_EQ(failed.at(1).toObject().value(QStringLiteral("error")).toString(), QStringLiteral("target_exists"));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("album/a.jpg"))), QByteArray("a"));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("album/.meta"))), QByteArray("m"));
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("clash.txt"))), QByteArray("new"));

    // Malformed ids are answered like unknown ones, with not_found. The second comes back with its
    // spaces, so a caller can match the answer to what it sent.
    const QJsonObject unknown = files_.restoreFromTrash(kAlice, {QStringLiteral("short"), QStringLiteral(" bad id! ")});
    EXPECT_FALSE(unknown.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(unknown.value(QStringLiteral("error")).toString(), QStringLiteral("not_found"));
    EXPECT_EQ(unknown.value(QStringLiteral("failed")).toArray().at(1).toObject().value(QStringLiteral("id")).toString(),
              QStringLiteral(" bad id! "));

    // The place of a restored item may have gone missing: its folders come back.
    QDir(home(kAlice)).rename(QStringLiteral("album"), QStringLiteral("album2"));
    const QJsonObject solo = files_.restoreFromTrash(kAlice, {soloId});
    EXPECT_TRUE(solo.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("solo.txt"))), QByteArray("solo"));
    // What is left is clash.txt: its refused restore kept both the entry and the trashed file.
    EXPECT_EQ(trashItems(kAlice).size(), 1);
}

// The counterpart of the empty folder in the test above. Here d meets a folder that holds only a
// dot file, and the trashed folder f meets a plain file of the same name.
TEST_F(TrashAndFavorites, ANonEmptyFolderOrAFileInTheWayBlocksARestore)
{
    put(home(kAlice, QStringLiteral("d/x")), "x");
    put(home(kAlice, QStringLiteral("f/y")), "y");
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/d"), &error));
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/f"), &error));
    put(home(kAlice, QStringLiteral("d/.hidden")), "h"); // counts as content
    put(home(kAlice, QStringLiteral("f")), "a file");
    // Both ids fail, so the reply has an error of its own besides the one for each id, and neither
    // entry leaves the list.
    const QJsonObject reply = files_.restoreFromTrash(kAlice, {trashedId(kAlice, 0), trashedId(kAlice, 1)});
    EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QStringLiteral("target_exists"));
    EXPECT_EQ(reply.value(QStringLiteral("failed")).toArray().size(), 2);
    EXPECT_EQ(trashItems(kAlice).size(), 2);
}

TEST_F(TrashAndFavorites, PurgesForGood)
{
    put(home(kAlice, QStringLiteral("tmp/a")), "a");
    put(home(kAlice, QStringLiteral("b.txt")), "b");
    // A purge that followed this link while deleting the folder would empty the directory outside.
    // The check of secret.txt below would catch that.
    link(outside_, home(kAlice, QStringLiteral("tmp/out")));
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/tmp"), &error));
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/b.txt"), &error));
    // tmp was deleted first and the list is newest first, so the folder is at 1 and b.txt at 0.
    const QString folderId = trashedId(kAlice, 1);
    const QString fileId = trashedId(kAlice, 0);
    QFile::remove(userTrashDir(kAlice) + QLatin1Char('/') + fileId); // already gone: still purged
    const QJsonObject reply = files_.purgeTrash(kAlice, {folderId, fileId, QStringLiteral("ffffffff-0000")});
    EXPECT_EQ(reply.keys(), (QStringList{QStringLiteral("failed"), QStringLiteral("ok"), QStringLiteral("purged")}));
    EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(reply.contains(QStringLiteral("error")));
    // Two of the three ids are purged, including the one whose file was removed by hand. Only the
    // unknown id makes ok false, and no error is set for the whole reply.
    EXPECT_EQ(reply.value(QStringLiteral("purged")).toArray().size(), 2);
    EXPECT_TRUE(trashItems(kAlice).isEmpty());
    EXPECT_FALSE(exists(userTrashDir(kAlice) + QLatin1Char('/') + folderId));
    EXPECT_EQ(contents(outside_ + QStringLiteral("/secret.txt")), QByteArray("secret")); // the link went, not its target
    const QJsonObject none = files_.purgeTrash(kAlice, {QStringLiteral("ffffffff-0000")});
    EXPECT_EQ(none.value(QStringLiteral("error")).toString(), QStringLiteral("not_found"));

    put(home(kAlice, QStringLiteral("stuck/file")), "s");
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/stuck"), &error));
    const QString stuckId = trashedId(kAlice);
    // The lock sits on a file inside the trashed folder, so the folder cannot be removed
    // completely. Where the lock cannot be set, the plain return keeps the result of the checks
    // above, while a skip would mark the whole test as skipped.
    ImmutableFile lock(userTrashDir(kAlice) + QLatin1Char('/') + stuckId + QStringLiteral("/file"));
    if (!lock.active())
        return;
    const QJsonObject stuck = files_.purgeTrash(kAlice, {stuckId});
    EXPECT_EQ(stuck.value(QStringLiteral("error")).toString(), QStringLiteral("purge_failed"));
    EXPECT_EQ(trashItems(kAlice).size(), 1); // the entry stays with what is left
}

// Eight tasks delete 25 files each for the same user, so 200 changes go to one list file. If two
// of them read the same old list and both wrote it back, one record would be lost and the count
// would fall below 200.
TEST_F(TrashAndFavorites, ConcurrentDeletionsKeepEveryRecord)
{
    const int threads = 8;
    const int perThread = 25;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            put(home(kAlice, QStringLiteral("t%1/f%2").arg(t).arg(i)), "x");
    QVector<int> workers(threads);
    std::iota(workers.begin(), workers.end(), 0);
    QAtomicInt failures;
    // blockingMap returns once every element is done, so the checks below see the final state. The
    // thread pool decides how many tasks run at once. Failures are counted atomically because
    // several tasks may add to them together.
    QtConcurrent::blockingMap(workers, [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            if (!files_.deleteToTrash(kAlice, QStringLiteral("/home/t%1/f%2").arg(t).arg(i)))
                failures.ref();
            // A listing drops entries whose item is missing, so running it among the deletes would
            // show a record thrown away while its item is still on the way to the trash.
            files_.listTrash(kAlice);
        }
    });
    EXPECT_EQ(failures.loadRelaxed(), 0);
    EXPECT_EQ(trashItems(kAlice).size(), threads * perThread);
    EXPECT_EQ(QDir(userTrashDir(kAlice)).entryList(QDir::Files).size(), threads * perThread);
}

// A failed move has to leave no trace: no entry in the list, the file in its place, and its
// favorite still there, although a successful delete would remove that favorite.
TEST_F(TrashAndFavorites, AnItemThatCannotMoveStaysWhereItWasWithoutARecord)
{
    put(home(kAlice, QStringLiteral("locked/f.txt")), "f");
    ASSERT_TRUE(files_.addFavorite(kAlice, QStringLiteral("/home/locked/f.txt")).value(QStringLiteral("ok")).toBool());
    // The lock is on the parent folder, not the file: no name can be taken out of an immutable
    // folder, so moving f.txt away fails while its content stays readable.
    ImmutableFile lock(home(kAlice, QStringLiteral("locked")));
    if (!lock.active())
        GTEST_SKIP() << "cannot mark a folder immutable here";
    LogCapture log;
    QString error;
    // The path lacks its leading slash, has a doubled one and ends in another. The log line
    // expected below shows it tidied to /home/locked/f.txt.
    EXPECT_FALSE(files_.deleteToTrash(kAlice, QStringLiteral("home/locked//f.txt/"), &error));
    EXPECT_EQ(error, QStringLiteral("trash_failed"));
    EXPECT_TRUE(log.hasLine("WARN", QStringLiteral("Trash move failed for /home/locked/f.txt (rename_failed)")));
    EXPECT_TRUE(trashItems(kAlice).isEmpty());
    // Reads the file itself, so a record that was merely left out of the listing would still be
    // found.
    EXPECT_TRUE(readJsonArrayFile(FileService::metaFilePath(QStringLiteral("trash"), kAlice)).isEmpty());
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("locked/f.txt"))), QByteArray("f"));
    EXPECT_EQ(pathsOf(favoriteItems(kAlice)), QStringList{QStringLiteral("/home/locked/f.txt")});
}

TEST_F(TrashAndFavorites, AListFileThatCannotBeWrittenRefusesTheChange)
{
    put(home(kAlice, QStringLiteral("keep.txt")), "k");
    put(home(kAlice, QStringLiteral("other.txt")), "o");
    ASSERT_TRUE(files_.addFavorite(kAlice, QStringLiteral("/home/keep.txt")).value(QStringLiteral("ok")).toBool());
    const QString favorites = QFileInfo(FileService::metaFilePath(QStringLiteral("favorites"), kAlice)).absolutePath();
    const QString trash = QFileInfo(FileService::metaFilePath(QStringLiteral("trash"), kAlice)).absolutePath();
    // Nothing has been trashed yet, so the folder of the trash list may not exist, and it has to
    // exist before it can be locked.
    QDir().mkpath(trash);
    // An immutable folder takes no new files and no renames. Both are locked so that adding or
    // removing a favorite and trashing a file each run into a list that cannot be saved.
    ImmutableFile lockFavorites(favorites);
    ImmutableFile lockTrash(trash);
    if (!lockFavorites.active() || !lockTrash.active())
        GTEST_SKIP() << "cannot mark a folder immutable here";
    EXPECT_EQ(files_.addFavorite(kAlice, QStringLiteral("/home/other.txt")).value(QStringLiteral("error")).toString(),
              QStringLiteral("write_failed"));
    EXPECT_EQ(files_.removeFavorites(kAlice, {QStringLiteral("/home/keep.txt")}).value(QStringLiteral("error")).toString(),
              QStringLiteral("write_failed"));
    QString error;
    // A list that cannot be saved gives write_failed, while a move that fails gives trash_failed,
    // as in the test above. The two codes tell a caller which half went wrong.
    EXPECT_FALSE(files_.deleteToTrash(kAlice, QStringLiteral("/home/keep.txt"), &error));
    EXPECT_EQ(error, QStringLiteral("write_failed"));
    // Nothing moved without its record, and the list is as it was.
    EXPECT_EQ(contents(home(kAlice, QStringLiteral("keep.txt"))), QByteArray("k"));
    EXPECT_EQ(pathsOf(favoriteItems(kAlice)), QStringList{QStringLiteral("/home/keep.txt")});
}

TEST_F(TrashAndFavorites, ARestoreThatCannotMoveKeepsTheItemInTheTrash)
{
    put(home(kAlice, QStringLiteral("locked/f.txt")), "f");
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/locked/f.txt"), &error));
    const QString id = trashedId(kAlice);
    // Locked only after the deletion, since the file could not have left a locked folder. Now
    // nothing can be put back into it, so the restore fails at the move and the entry and the
    // trashed file must both stay.
    ImmutableFile lock(home(kAlice, QStringLiteral("locked")));
    if (!lock.active())
        GTEST_SKIP() << "cannot mark a folder immutable here";
    const QJsonObject reply = files_.restoreFromTrash(kAlice, {id});
    EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QStringLiteral("restore_failed"));
    EXPECT_EQ(reply.value(QStringLiteral("failed")).toArray().first().toObject().value(QStringLiteral("id")).toString(), id);
    EXPECT_EQ(trashItems(kAlice).size(), 1);
    EXPECT_EQ(contents(userTrashDir(kAlice) + QLatin1Char('/') + id), QByteArray("f"));
}

TEST_F(TrashAndFavorites, VanishedItemsGetAGraceMinuteAndBadIdsNone)
{
    // One time lies inside the minute, the other a second past it. They also differ in form, with
    // and without milliseconds, and both have to be understood.
    const QString now = QDateTime::currentDateTimeUtc().addSecs(-10).toString(Qt::ISODateWithMs);
    const QString old = QDateTime::currentDateTimeUtc().addSecs(-61).toString(Qt::ISODate);
    auto entry = [](const QString& id, const QString& deletedAt) {
        QJsonObject object;
        object.insert(QStringLiteral("id"), id);
        object.insert(QStringLiteral("name"), QStringLiteral("x"));
        object.insert(QStringLiteral("path"), QStringLiteral("/home/x"));
        object.insert(QStringLiteral("isDir"), false);
        object.insert(QStringLiteral("size"), 0);
        object.insert(QStringLiteral("deletedAt"), deletedAt);
        return object;
    };
    // Carries no zone and has to be read as UTC. Taken as local time on a machine at UTC-5, it
    // would lie almost five hours ahead instead of two minutes back, and the entry would not look
    // expired.
    const QString oldNoZone = QDateTime::currentDateTimeUtc().addSecs(-120).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    put(userTrashDir(kAlice) + QStringLiteral("/present-1"), "here");
    // Only present-1 has an item in the trash, so its age does not matter. recent-1 is 10 seconds
    // old and stays; expired-1 and nozone-1 are past the minute and go. badtime-1 stays because
    // its age cannot be told. The last has a seven-character id and goes at once, though it is as
    // recent as recent-1.
    seedList(QStringLiteral("trash"), kAlice,
             {entry(QStringLiteral("recent-1"), now), entry(QStringLiteral("expired-1"), old),
              entry(QStringLiteral("nozone-1"), oldNoZone), entry(QStringLiteral("badtime-1"), QStringLiteral("soon")),
              entry(QStringLiteral("present-1"), old), entry(QStringLiteral("1234567"), now)});
    QSet<QString> ids;
    for (const QJsonValue& value : trashItems(kAlice))
        ids.insert(value.toObject().value(QStringLiteral("id")).toString());
    EXPECT_EQ(ids, (QSet<QString>{QStringLiteral("recent-1"), QStringLiteral("badtime-1"), QStringLiteral("present-1")}));
    // The dropped entries were written away.
    EXPECT_EQ(readJsonArrayFile(FileService::metaFilePath(QStringLiteral("trash"), kAlice)).size(), 3);
}

TEST_F(TrashAndFavorites, ListsComeNewestFirstAndTheTrashHasALimit)
{
    QJsonArray seeded;
    // Fills Bob's list to the limit, so one more deletion is one too many. None of these entries
    // has an item in the trash and all are long past the grace minute, so listing Bob's trash
    // before the delete would drop them and spoil the setup.
    for (int i = 0; i < 20000; ++i) {
        QJsonObject object;
        // Pads the number to five digits, so 7 becomes seeded-00007 and every id is distinct.
        object.insert(QStringLiteral("id"), QStringLiteral("seeded-%1").arg(i, 5, 10, QLatin1Char('0')));
        object.insert(QStringLiteral("deletedAt"), QStringLiteral("2020-01-01T00:00:00.000Z"));
        seeded.append(object);
    }
    seedList(QStringLiteral("trash"), kBob, seeded);
    put(home(kBob, QStringLiteral("one.txt")), "1");
    QString error;
    // The refusal must come before the move, so the file is still in Bob's home afterwards.
    EXPECT_FALSE(files_.deleteToTrash(kBob, QStringLiteral("/home/one.txt"), &error));
    EXPECT_EQ(error, QStringLiteral("trash_full"));
    EXPECT_TRUE(exists(home(kBob, QStringLiteral("one.txt"))));

    for (const char* name : {"first.txt", "second.txt", "third.txt"}) {
        put(home(kAlice, QString::fromLatin1(name)), "x");
        ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/") + QString::fromLatin1(name), &error));
        const QString favorite = QStringLiteral("/home/fav-") + QString::fromLatin1(name);
        // "/home/" is six characters long, so mid(6) turns /home/fav-first.txt into fav-first.txt.
        // The folder is made first because a path that does not exist is refused as a favorite.
        QDir().mkpath(home(kAlice, favorite.mid(6)));
        ASSERT_TRUE(files_.addFavorite(kAlice, favorite).value(QStringLiteral("ok")).toBool());
        // Times are kept to the millisecond. Without the pause two rounds could get the same one,
        // and the order checked below would not be settled.
        QThread::msleep(3);
    }
    const QJsonArray trash = trashItems(kAlice);
    ASSERT_EQ(trash.size(), 3);
    EXPECT_EQ(trash.at(0).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("third.txt"));
    EXPECT_EQ(trash.at(2).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("first.txt"));
    EXPECT_EQ(pathsOf(favoriteItems(kAlice)),
              (QStringList{QStringLiteral("/home/fav-third.txt"), QStringLiteral("/home/fav-second.txt"),
                           QStringLiteral("/home/fav-first.txt")}));
}

TEST_F(TrashAndFavorites, DeletionsOutsideTheLogicalRootsRestoreToTheirAbsolutePlace)
{
    put(at(QStringLiteral("www/site/page.html")), "page");
    QString logical, error;
    // www/site is under no logical root, so the path handed back and recorded is the absolute one.
    // A restore then uses it as the target.
    ASSERT_TRUE(files_.trashAbsolutePath(kAlice, at(QStringLiteral("www/site/page.html")), &logical, &error));
    EXPECT_EQ(logical, at(QStringLiteral("www/site/page.html")));
    EXPECT_EQ(pathsOf(trashItems(kAlice)), QStringList{logical});
    const QJsonObject reply = files_.restoreFromTrash(kAlice, {trashedId(kAlice)});
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(contents(at(QStringLiteral("www/site/page.html"))), QByteArray("page"));

    // A recorded place outside the storage root, or inside the trash, is refused.
    put(userTrashDir(kAlice) + QStringLiteral("/forged-1"), "f");
    put(userTrashDir(kAlice) + QStringLiteral("/forged-2"), "f");
    // The forged entries go straight into the list file, which shows that the recorded path is
    // checked again when it is used and not just when it is written.
    QJsonArray items = readJsonArrayFile(FileService::metaFilePath(QStringLiteral("trash"), kAlice));
    QJsonObject forged;
    forged.insert(QStringLiteral("id"), QStringLiteral("forged-1"));
    forged.insert(QStringLiteral("path"), QStringLiteral("C:/Windows/evil"));
    items.append(forged);
    // append has stored a copy, so changing the same object for the second entry leaves the first
    // as it was.
    forged.insert(QStringLiteral("id"), QStringLiteral("forged-2"));
    forged.insert(QStringLiteral("path"), trashRootDir() + QStringLiteral("/bob/x"));
    items.append(forged);
    seedList(QStringLiteral("trash"), kAlice, items);
    const QJsonObject refused = files_.restoreFromTrash(kAlice, {QStringLiteral("forged-1"), QStringLiteral("forged-2")});
    // Each id is refused for its own reason, one for a place outside the storage root and one for
    // Bob's trash. Both report forbidden, and nothing may appear at the second place.
    EXPECT_EQ(refused.value(QStringLiteral("error")).toString(), QStringLiteral("forbidden"));
    EXPECT_EQ(refused.value(QStringLiteral("failed")).toArray().at(1).toObject().value(QStringLiteral("error")).toString(),
              QStringLiteral("forbidden"));
    EXPECT_FALSE(exists(trashRootDir() + QStringLiteral("/bob/x")));
}

// Alice gets one entry with an absolute path and one with a logical path. Only the first names the
// old root and needs rewriting; the second is resolved against whatever root is set.
TEST_F(TrashAndFavorites, EntriesRecordedByTheirPlaceFollowAMovedStorageRoot)
{
    put(at(QStringLiteral("www/site/page.html")), "page");
    put(home(kAlice, QStringLiteral("notes.txt")), "notes");
    QString error;
    ASSERT_TRUE(files_.trashAbsolutePath(kAlice, at(QStringLiteral("www/site/page.html")), nullptr, &error));
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/notes.txt"), &error));
    // Bob's list names a place outside the old root, which stays where it is.
    QJsonArray bobs{QJsonObject{{QStringLiteral("id"), QStringLiteral("aaaaaaaa-1")},
                                {QStringLiteral("path"), outside_ + QStringLiteral("/x.txt")}}};
    seedList(QStringLiteral("trash"), kBob, bobs);

    // The whole tree now lives elsewhere (a restore to another place, or a move through the settings).
    const QString moved = base_ + QStringLiteral("/moved");
    // The trash folder lies under the storage root and moves along with it, so the trashed items
    // are still there for the restore at the end.
    ASSERT_TRUE(QDir().rename(root_, moved));
    setStorageRoot(moved);
    EXPECT_EQ(files_.relocateTrashRoot(root_, moved), 1);
    EXPECT_EQ(files_.relocateTrashRoot(root_, moved), 0); // once only
    // Sorted because the two deletions may carry the same millisecond and come in either order.
    QStringList paths = pathsOf(trashItems(kAlice));
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QStringLiteral("/home/notes.txt"), moved + QStringLiteral("/www/site/page.html")}));
    // Read from the file, as a listing could drop Bob's entry, which has no item in the trash.
    EXPECT_EQ(pathsOf(readJsonArrayFile(FileService::metaFilePath(QStringLiteral("trash"), kBob))),
              QStringList{outside_ + QStringLiteral("/x.txt")});

    QStringList ids;
    for (const QJsonValue& item : trashItems(kAlice))
        ids << item.toObject().value(QStringLiteral("id")).toString();
    // Restores through both kinds of path. /home/notes.txt has to land in homes/alice under the
    // new root, and the page at its rewritten absolute place.
    const QJsonObject reply = files_.restoreFromTrash(kAlice, ids);
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool()) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(contents(moved + QStringLiteral("/www/site/page.html")), QByteArray("page"));
    EXPECT_EQ(contents(moved + QStringLiteral("/homes/alice/notes.txt")), QByteArray("notes"));
}

TEST_F(TrashAndFavorites, FavoritesAddOnceAndRefuseWhatTheyCannotHold)
{
    put(home(kAlice, QStringLiteral("Docs/a.txt")), "a");
    // Given without the leading slash and with a trailing one, the path is stored as /home/Docs.
    // That tidy form is what later adds and removals are compared with.
    const QJsonObject first = files_.addFavorite(kAlice, QStringLiteral("home/Docs/"));
    ASSERT_TRUE(first.value(QStringLiteral("ok")).toBool());
    const QJsonObject item = first.value(QStringLiteral("item")).toObject();
    EXPECT_EQ(item.keys(), (QStringList{QStringLiteral("addedAt"), QStringLiteral("isDir"), QStringLiteral("name"),
                                        QStringLiteral("path")}));
    EXPECT_EQ(item.value(QStringLiteral("path")).toString(), QStringLiteral("/home/Docs"));
    EXPECT_EQ(item.value(QStringLiteral("name")).toString(), QStringLiteral("Docs"));
    EXPECT_TRUE(item.value(QStringLiteral("isDir")).toBool());
    EXPECT_TRUE(kIsoWithMs.match(item.value(QStringLiteral("addedAt")).toString()).hasMatch());
    // The root name matches in any case, so this is the same favorite. The stored item comes back
    // whole, and comparing all of it also shows that addedAt was not renewed.
    const QJsonObject again = files_.addFavorite(kAlice, QStringLiteral("/HOME/Docs/"));
    EXPECT_EQ(again.value(QStringLiteral("item")).toObject(), item);
    EXPECT_EQ(favoriteItems(kAlice).size(), 1);
    // The path "/" has no last part to serve as a name, so the user's name is shown instead.
    EXPECT_EQ(files_.addFavorite(kAlice, QStringLiteral("/")).value(QStringLiteral("item")).toObject()
                  .value(QStringLiteral("name")).toString(),
              QStringLiteral("alice"));

    struct Case {
        QString path;
        const char* code;
    };
    // The codes show how far each path gets. Drive, network share, absolute, blank and overlong
    // paths (the long one has 1106 characters) are refused by their form, so the long one gives
    // invalid_path and not not_found. The others are well formed and fail on the missing item, the
    // user's rights or the root name.
    const Case refusals[] = {
        {QStringLiteral("C:/Users"), "invalid_path"},
        {QStringLiteral("\\\\srv\\share"), "invalid_path"},
        {root_ + QStringLiteral("/public"), "invalid_path"},
        {QStringLiteral("   "), "invalid_path"},
        {QStringLiteral("/home/") + QString(1100, QLatin1Char('a')), "invalid_path"},
        {QStringLiteral("/home/missing"), "not_found"},
        {QStringLiteral("/all/homes"), "forbidden"},
        {QStringLiteral("/nowhere/x"), "unknown_root"},
    };
    for (const Case& c : refusals) {
        const QJsonObject reply = files_.addFavorite(kAlice, c.path);
        EXPECT_FALSE(reply.value(QStringLiteral("ok")).toBool()) << c.path.left(40).toStdString();
        EXPECT_EQ(reply.value(QStringLiteral("error")).toString(), QString::fromLatin1(c.code)) << c.path.left(40).toStdString();
    }

    QJsonArray full;
    for (int i = 0; i < 2000; ++i) {
        QJsonObject entry;
        entry.insert(QStringLiteral("path"), QStringLiteral("/home/f%1").arg(i));
        full.append(entry);
    }
    // Puts a known path into a list that is exactly full at 2000 entries. Adding it again adds
    // nothing and must succeed, so the search for a duplicate has to come before the limit
    // refuses.
    full.replace(7, QJsonObject{{QStringLiteral("path"), QStringLiteral("/home/Docs/a.txt")}});
    seedList(QStringLiteral("favorites"), kBob, full);
    put(home(kBob, QStringLiteral("Docs/a.txt")), "b");
    put(home(kBob, QStringLiteral("new.txt")), "n");
    EXPECT_EQ(files_.addFavorite(kBob, QStringLiteral("/home/new.txt")).value(QStringLiteral("error")).toString(),
              QStringLiteral("too_many"));
    EXPECT_TRUE(files_.addFavorite(kBob, QStringLiteral("/home/Docs/a.txt")).value(QStringLiteral("ok")).toBool());
}

TEST_F(TrashAndFavorites, FavoritesFollowMovesAndLeaveWithTheTrash)
{
    put(home(kAlice, QStringLiteral("Trips/2024/a.jpg")), "a");
    put(home(kAlice, QStringLiteral("Trips/2024/b.jpg")), "b");
    // Begins with the same letters as the folder moved below but does not lie in it. A plain
    // replacement of the prefix would turn it into /home/TravelOther.txt, so the match has to end
    // at a slash or at the end of the path.
    put(home(kAlice, QStringLiteral("TripsOther.txt")), "o");
    for (const char* path : {"/home/Trips", "/home/Trips/2024/a.jpg", "/home/TripsOther.txt"})
        ASSERT_TRUE(files_.addFavorite(kAlice, QString::fromLatin1(path)).value(QStringLiteral("ok")).toBool()) << path;
    QString error;
    // One move changes the favorite on the folder itself and the one inside it:
    // /home/Trips/2024/a.jpg becomes /home/Travel/2024/a.jpg.
    ASSERT_TRUE(files_.move(kAlice, QStringLiteral("/home/Trips"), QStringLiteral("/home/Travel"), &error));
    QStringList paths = pathsOf(favoriteItems(kAlice));
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QStringLiteral("/home/Travel"), QStringLiteral("/home/Travel/2024/a.jpg"),
                                  QStringLiteral("/home/TripsOther.txt")}));
    // The name is stored beside the path and has to change with it. For the moved folder it must
    // now read Travel; the two others keep theirs.
    for (const QJsonValue& value : favoriteItems(kAlice)) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(entry.value(QStringLiteral("name")).toString(),
                  entry.value(QStringLiteral("path")).toString().section(QLatin1Char('/'), -1));
    }
    // Trashing the folder removes its own favorite and the one on the file within, and again
    // leaves the lookalike alone.
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/Travel"), &error));
    EXPECT_EQ(pathsOf(favoriteItems(kAlice)), QStringList{QStringLiteral("/home/TripsOther.txt")});

    // The upper-case root and trailing slash still find the entry. /x is no favorite and is passed
    // over without an error, so the count is 1.
    const QJsonObject removed = files_.removeFavorites(kAlice, {QStringLiteral("/HOME/TripsOther.txt/"), QStringLiteral("/x")});
    EXPECT_EQ(removed.value(QStringLiteral("removed")).toInt(), 1);
    EXPECT_TRUE(favoriteItems(kAlice).isEmpty());
    // Blank and null paths are discarded first. Nothing is left to remove, which is an error,
    // unlike a path that simply is not in the list.
    EXPECT_EQ(files_.removeFavorites(kAlice, {QStringLiteral("  "), QString()}).value(QStringLiteral("error")).toString(),
              QStringLiteral("path_required"));
}

// A list that cannot be parsed is treated as empty for the new favorite, but its bytes are moved
// to a name ending in .bad- and a suffix, so saving the new list does not destroy them.
TEST_F(TrashAndFavorites, AnUnreadableListFileIsKeptAsideNotOverwritten)
{
    const QString file = FileService::metaFilePath(QStringLiteral("favorites"), kAlice);
    put(file, "{ this is not json");
    put(home(kAlice, QStringLiteral("a.txt")), "a");
    EXPECT_TRUE(files_.addFavorite(kAlice, QStringLiteral("/home/a.txt")).value(QStringLiteral("ok")).toBool());
    const QStringList aside = QDir(data_ + QStringLiteral("/favorites")).entryList({QStringLiteral("alice.json.bad-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(contents(data_ + QStringLiteral("/favorites/") + aside.first()), QByteArray("{ this is not json"));
    EXPECT_EQ(favoriteItems(kAlice).size(), 1);
}

TEST_F(TrashAndFavorites, NoUserCanTrashTheSharedRootsOrOthersData)
{
    put(backupDir() + QStringLiteral("/bob/phone/1.jpg"), "bob");
    put(publicDir() + QStringLiteral("/shared.txt"), "shared");
    QString error;
    // Refuses the roots themselves, even /home, whose contents Alice may delete. The absolute
    // route is tried separately below, because it does not pass through these logical names.
    for (const char* path : {"/backup", "/public", "/home", "/media"}) {
        EXPECT_FALSE(files_.deleteToTrash(kAlice, QString::fromLatin1(path), &error)) << path;
        EXPECT_EQ(error, QStringLiteral("forbidden")) << path;
    }
    EXPECT_FALSE(files_.trashAbsolutePath(kAlice, backupDir(), nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("forbidden"));
    EXPECT_TRUE(trashItems(kAlice).isEmpty());
    EXPECT_EQ(contents(backupDir() + QStringLiteral("/bob/phone/1.jpg")), QByteArray("bob"));
}

// The trash lives on the storage root's volume while the media folder is a link
// to another disk: deleting from media copies across and must never lose data.
TEST_F(TrashAndFavorites, TrashingFromAnotherVolumeKeepsEverything)
{
    QTemporaryDir shm(QStringLiteral("/dev/shm/kova-trash-XXXXXX"));
    struct stat a {}, b {};
    // A rename cannot cross from one device to another, so only differing device numbers force the
    // copy this test is about. On a single volume it would pass without testing anything.
    if (!shm.isValid() || ::stat(QFile::encodeName(base_).constData(), &a) != 0
        || ::stat(QFile::encodeName(shm.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on its own volume";
    // Storage root on tmpfs, media on the disk, where a file can be made immutable.
    const QString shmRoot = shm.path() + QStringLiteral("/storage");
    ASSERT_TRUE(writeStorageMark(shmRoot)); // as a move marks its new root
    setStorageRoot(shmRoot);
    ensureDataLayout();
    // The new layout already has a media folder, and the link cannot take its name until that
    // folder is gone.
    QDir(mediaDir()).removeRecursively();
    const QString disk = base_ + QStringLiteral("/media-disk");
    put(disk + QStringLiteral("/show/e1.mkv"), "e1");
    put(disk + QStringLiteral("/show/e2.mkv"), "e2");
    put(disk + QStringLiteral("/single.mkv"), "single");
    link(disk, mediaDir());
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/media/single.mkv"), &error)) << error.toStdString();
    EXPECT_FALSE(exists(disk + QStringLiteral("/single.mkv")));
    EXPECT_EQ(contents(userTrashDir(kAlice) + QLatin1Char('/') + trashedId(kAlice)), QByteArray("single"));

    // An immutable file can be read but not deleted: it gets copied to the trash, and then its
    // original cannot be removed. The lock is local, so it is released before the fixture is torn
    // down.
    ImmutableFile lock(disk + QStringLiteral("/show/e2.mkv"));
    if (!lock.active())
        GTEST_SKIP() << "cannot mark a file immutable here";
    // Counts as a success although e2.mkv also stays on the media disk, because the copy in the
    // trash is complete. Dropping the record over the leftover would leave that copy without an
    // entry.
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/media/show"), &error)) << error.toStdString();
    // The record stays, and the trash holds the whole folder.
    const QJsonArray trash = trashItems(kAlice);
    ASSERT_EQ(trash.size(), 2);
    // Both deletions may fall in one millisecond: find the folder's entry by its path.
    const int folder = pathsOf(trash).indexOf(QStringLiteral("/media/show"));
    // indexOf gives -1 when the entry is missing. Stopping here avoids going on with an empty id,
    // which would turn the paths below into the trash folder itself.
    ASSERT_GE(folder, 0);
    const QString id = trash.at(folder).toObject().value(QStringLiteral("id")).toString();
    EXPECT_EQ(contents(userTrashDir(kAlice) + QLatin1Char('/') + id + QStringLiteral("/e1.mkv")), QByteArray("e1"));
    EXPECT_EQ(contents(userTrashDir(kAlice) + QLatin1Char('/') + id + QStringLiteral("/e2.mkv")), QByteArray("e2"));
}

// Restoring into a media folder on another disk copies out of the trash; what cannot be
// removed from the trash afterwards stays listed, so it can be purged.
TEST_F(TrashAndFavorites, ARestoreAcrossVolumesThatLeavesPartBehindKeepsTheEntry)
{
    QTemporaryDir shm(QStringLiteral("/dev/shm/kova-restore-XXXXXX"));
    struct stat a {}, b {};
    if (!shm.isValid() || ::stat(QFile::encodeName(base_).constData(), &a) != 0
        || ::stat(QFile::encodeName(shm.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on its own volume";
    // The volumes are the other way round from the test above: media is on the tmpfs, while the
    // storage root with the trash stays where the fixture put it. The restore therefore has to
    // copy out of the trash.
    QDir(mediaDir()).removeRecursively();
    put(shm.path() + QStringLiteral("/show/e1.mkv"), "e1");
    put(shm.path() + QStringLiteral("/show/e2.mkv"), "e2");
    link(shm.path(), mediaDir());
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/media/show"), &error)) << error.toStdString();
    const QString id = trashedId(kAlice);
    // Locks the copy in the trash, which can still be read for the restore but not removed
    // afterwards.
    ImmutableFile lock(userTrashDir(kAlice) + QLatin1Char('/') + id + QStringLiteral("/e2.mkv"));
    if (!lock.active())
        GTEST_SKIP() << "cannot mark a file immutable here";
    const QJsonObject reply = files_.restoreFromTrash(kAlice, {id});
    // The reply is ok because both files arrived. The leftover shows only in the entry that
    // remains, under the same id, so a later purge can name it.
    EXPECT_TRUE(reply.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(contents(shm.path() + QStringLiteral("/show/e1.mkv")), QByteArray("e1"));
    EXPECT_EQ(contents(shm.path() + QStringLiteral("/show/e2.mkv")), QByteArray("e2"));
    ASSERT_EQ(trashItems(kAlice).size(), 1);
    EXPECT_EQ(trashedId(kAlice), id);
}

// The trashed items are named by their ids, so the ids can be recovered from the folder. The
// original names and paths stood only in the list and are lost with it.
TEST_F(TrashAndFavorites, ADamagedTrashListIsRebuiltFromTheTrashFolder)
{
    put(home(kAlice, QStringLiteral("notes.txt")), "notes");
    put(home(kAlice, QStringLiteral("album/1.jpg")), "one");
    QString error;
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/notes.txt"), &error));
    ASSERT_TRUE(files_.deleteToTrash(kAlice, QStringLiteral("/home/album"), &error));
    QStringList ids = {trashedId(kAlice, 0), trashedId(kAlice, 1)};
    const QString list = FileService::metaFilePath(QStringLiteral("trash"), kAlice);
    // Cut off in the middle of an entry, so the text does not parse. The listing that follows is
    // what starts the rebuild.
    put(list, "{\"items\": [{\"id\": ");

    const QJsonArray rebuilt = trashItems(kAlice);
    ASSERT_EQ(rebuilt.size(), 2);
    QStringList rebuiltIds;
    for (const QJsonValue& item : rebuilt)
        rebuiltIds << item.toObject().value(QStringLiteral("id")).toString();
    std::sort(ids.begin(), ids.end());
    std::sort(rebuiltIds.begin(), rebuiltIds.end());
    EXPECT_EQ(rebuiltIds, ids);
    EXPECT_EQ(QDir(QFileInfo(list).absolutePath()).entryList({QFileInfo(list).fileName() + QStringLiteral(".bad-*")}).size(), 1)
        << "the damaged list is kept aside";

    // One comes back into the home under its id, the other is purged for good.
    const QString folderId = userTrashDir(kAlice) + QLatin1Char('/') + ids.first();
    // After sorting, either id may be the folder's, so the disk is asked which one it is. The
    // folder is the one to restore, and the file is left for the purge.
    const QString restoredId = QFileInfo(folderId).isDir() ? ids.first() : ids.last();
    const QString purgedId = restoredId == ids.first() ? ids.last() : ids.first();
    EXPECT_TRUE(files_.restoreFromTrash(kAlice, {restoredId}).value(QStringLiteral("ok")).toBool());
    // With the old path lost, the folder comes back directly in the home with its id as its name.
    // Its content is unchanged, so 1.jpg is found inside.
    EXPECT_EQ(contents(home(kAlice, restoredId + QStringLiteral("/1.jpg"))), QByteArray("one"));
    EXPECT_TRUE(files_.purgeTrash(kAlice, {purgedId}).value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(exists(userTrashDir(kAlice) + QLatin1Char('/') + purgedId));
    EXPECT_TRUE(trashItems(kAlice).isEmpty());
}

} // namespace

namespace {

// The data directory and the storage root on one small disk, with alice's home on it.
class TrashOnAFullDisk : public testing::Test {
protected:
    // The order matters: the disk must be mounted before paths point into it, and the layout must
    // exist before the service starts. A failed assertion here keeps the test body from running,
    // so nothing fills another disk by mistake.
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        disk_ = std::make_unique<SmallTmpfs>(temp_.path() + QStringLiteral("/disk"), QStringLiteral("8m"));
        ASSERT_TRUE(disk_->mounted());
        // The lists live in the data directory, so they compete for the same few megabytes as the
        // files being deleted.
        initPaths(disk_->folder() + QStringLiteral("/data"), QString());
        setStorageRoot(disk_->folder() + QStringLiteral("/storage"));
        ensureDataLayout();
        log_ = std::make_unique<LogCapture>(); // off the full disk
        files_ = std::make_unique<FileService>();
        files_->init();
        // Waits for the sweep to end, so it does not change the free space while a test is filling
        // the disk.
        files_->waitForLeftoverSweep();
        home_ = homesDir() + QStringLiteral("/alice/");
    }

    // Deletes the file `name` of alice's home, by turns through the file API and as a WebDAV
    // delete does, by absolute place.
    bool deleteByTurns(int turn, const QString& name, QString* error)
    {
        // Odd turns use the logical path, even turns, 0 included, the absolute one. home_ already
        // ends in a slash, so the name is simply appended.
        return turn % 2 ? files_->deleteToTrash(kAlice, QStringLiteral("/home/") + name, error)
                        : files_->trashAbsolutePath(kAlice, home_ + name, nullptr, error);
    }

    // Members are destroyed in reverse order: the service goes first, then the log, then the
    // mounted disk, and the directory holding the mount point last. Reordering them could take the
    // disk away under a live service.
    QTemporaryDir temp_;
    std::unique_ptr<SmallTmpfs> disk_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<FileService> files_;
    QString home_;
};

// Filled to its last block: moving an item into the trash needs no new space, and its list goes
// into the room kept for it.
TEST_F(TrashOnAFullDisk, DeletingWorksAndEmptyingTheTrashGivesTheSpaceBack)
{
    SmallTmpfs& disk = *disk_;
    LogCapture& log = *log_;
    FileService& files = *files_;
    const QString& home = home_;
    constexpr int kItems = 40;
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(writeFileBytes(home + QStringLiteral("f%1.bin").arg(i), QByteArray(16 * 1024, 'x')));
    // Trashed before the disk is filled, so the list already has an entry and the final count is
    // 40 + 1 = 41.
    ASSERT_TRUE(writeFileBytes(home + QStringLiteral("older.txt"), "in the trash before"));
    QString error;
    ASSERT_TRUE(files.deleteToTrash(kAlice, QStringLiteral("/home/older.txt"), &error)) << error.toStdString();
    ASSERT_TRUE(disk.fill());

    // Through the file API and as WebDAV deletes, by absolute place.
    for (int i = 0; i < kItems; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        ASSERT_TRUE(deleteByTurns(i, name, &error)) << name.toStdString() << ": " << error.toStdString();
    }
    // Shows that the ordinary save really ran out of space and the fallback was used. Without this
    // check the test could pass on a disk that still had room.
    EXPECT_TRUE(log.text().contains(QStringLiteral("the trash list was saved in the room kept for it")));
    const QJsonArray trash = files.listTrash(kAlice).value(QStringLiteral("items")).toArray();
    ASSERT_EQ(trash.size(), kItems + 1);
    QStringList ids;
    for (const QJsonValue& item : trash)
        ids << item.toObject().value(QStringLiteral("id")).toString();

    // Emptying the trash works on the full disk and frees what the items held.
    const QJsonObject purged = files.purgeTrash(kAlice, ids);
    EXPECT_TRUE(purged.value(QStringLiteral("ok")).toBool()) << QJsonDocument(purged).toJson().toStdString();
    EXPECT_TRUE(files.listTrash(kAlice).value(QStringLiteral("items")).toArray().isEmpty());
    // These 64 KiB fit only because the purge gave space back: the 40 trashed files alone held 640
    // KiB.
    EXPECT_TRUE(writeFileBytes(home + QStringLiteral("after.bin"), QByteArray(64 * 1024, 'a')));
}

// The disk filled again after each delete: the room a delete used is taken again at once, so
// the next one finds it too, through the file API and as WebDAV deletes alike.
TEST_F(TrashOnAFullDisk, EveryDeleteWorksOnADiskFilledAgainAfterEach)
{
    SmallTmpfs& disk = *disk_;
    FileService& files = *files_;
    const QString& home = home_;
    constexpr int kItems = 6;
    for (int i = 0; i < kItems; ++i)
        ASSERT_TRUE(writeFileBytes(home + QStringLiteral("f%1.bin").arg(i), QByteArray(16 * 1024, 'x')));
    for (int i = 0; i < kItems; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        SCOPED_TRACE(name.toStdString());
        // Filling inside the loop takes whatever the previous delete let go, so no delete can live
        // on space left by the one before. The first fill comes before anything was trashed, so
        // even the first delete has to cope.
        ASSERT_TRUE(disk.fill());
        QString error;
        ASSERT_TRUE(deleteByTurns(i, name, &error)) << error.toStdString();
    }
    EXPECT_EQ(files.listTrash(kAlice).value(QStringLiteral("items")).toArray().size(), kItems);
}

} // namespace
