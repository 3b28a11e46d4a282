// The photo service front: fallbacks without an engine, the thumbnail prefetch queue with its
// back-off, the engine's thread and switches, and the users' collections.
#include "common/paths.h"
#include "server/photos/photo_cache_files.h"
#include "server/photos/photo_classifier.h"
#include "server/photos/photo_collections.h"
#include "server/photos/photo_service.h"

#include "photo_test_support.h"
#include "support/temp_data_dir.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace phototest;

namespace {

// Upper bound for a poll, not a pause: QTest::qWaitFor returns as soon as its condition holds. It
// must stay well above the 8 s for which the prefetch job holds back after upload activity.
constexpr int kDeadlineMs = 30000;

// Paths the prefetch handler was called with, from its thread.
class Recorder {
public:
    // The returned function captures this, so a Recorder has to outlive the service that calls it.
    // The tests declare it before the service, or outside the service's block, so that it is
    // destroyed later.
    std::function<void(const QString&)> handler(int delayMs = 0)
    {
        return [this, delayMs](const QString& path) {
            if (delayMs > 0)
                QThread::msleep(delayMs);
            // Locked only after the sleep, so paths() in the test thread isn't held up while a
            // slow thumbnail is simulated.
            QMutexLocker lock(&mutex_);
            paths_ << path;
        };
    }
    // Returns a copy made under the lock. The caller can compare it while the handler's thread
    // goes on appending.
    QStringList paths()
    {
        QMutexLocker lock(&mutex_);
        return paths_;
    }

private:
    // Guards paths_, which the handler's thread writes and the test thread reads.
    QMutex mutex_;
    QStringList paths_;
};

TEST(PhotoServiceTest, FallbacksWithoutAnEngine)
{
    TempDataDir data;
    PhotoService service;
    const QJsonObject emptyItems{{"ok", true}, {"items", QJsonArray()}};
    // The fallback reports limit 0 although 10 was asked for; the requested window is not echoed
    // back.
    EXPECT_EQ(service.timelineJson(QStringLiteral("u"), QStringLiteral("d"), 0, 10),
              (QJsonObject{{"ok", true}, {"timeline", true}, {"items", QJsonArray()}, {"total", 0}, {"offset", 0}, {"limit", 0}}));
    EXPECT_EQ(service.timelineDelta(QStringLiteral("u"), QStringLiteral("d"), 3, true), emptyItems);
    EXPECT_EQ(service.backupItems(QStringLiteral("u"), QStringLiteral("d")), emptyItems);
    EXPECT_EQ(service.sceneItems(QStringLiteral("scene"), QStringLiteral("pet"), QStringLiteral("u"), false, QString()), emptyItems);
    EXPECT_EQ(service.statusJson(QStringLiteral("u"), true, QString()),
              (QJsonObject{{"ok", true}, {"photoCount", 0}, {"scenes", QJsonArray()}, {"people", QJsonArray()}, {"indexStatus", "idle"}}));
    // Renaming must report failure, unlike the list queries above, which answer ok with nothing in
    // them.
    EXPECT_EQ(service.renamePerson(QStringLiteral("u"), QStringLiteral("d"), QStringLiteral("p1"), QStringLiteral("x")),
              (QJsonObject{{"ok", false}, {"error", "not_found"}}));
    EXPECT_TRUE(service.personAvatar(QStringLiteral("u"), QStringLiteral("d"), QStringLiteral("p1")).isEmpty());
    EXPECT_FALSE(service.setCaptureTime(QStringLiteral("/backup/u/d/a.jpg"), utcMs(2020, 1, 1, 0, 0, 0)));
    // The calls from here to reindex() have no result to check. The test is that they return
    // normally while startClassifier() has never been called.
    service.onFileRemoved(QStringLiteral("/backup/u/d/a.jpg"));
    service.onFileMoved(QStringLiteral("/backup/u/d/a.jpg"), QStringLiteral("/backup/u/d/b.jpg"));
    service.setEnabled(true);
    service.reindex();
    // Without a handler nothing is queued, not even from uploads.
    service.onFileWritten(QStringLiteral("/backup/u/d/a.jpg"), 0);
    EXPECT_TRUE(service.queuedPrefetchPaths().isEmpty());
}

TEST(PhotoServiceTest, PrefetchQueueYieldsToUploadsAndThenRuns)
{
    TempDataDir data;
    Recorder recorder;
    PhotoService service;
    service.setPrefetchHandler(recorder.handler());
    // Has to come before the first onFileWritten(). Otherwise the job could take paths before the
    // queue is compared below.
    PhotoService::markUploadActivity(); // the job holds back for 8 s from now
    // Backslashes and a trailing space name the same file as the last write of this group. The
    // expected queue holds a.jpg just once, and behind b.jpg, so this early write neither adds a
    // second entry nor keeps the first place.
    service.onFileWritten(QStringLiteral("\\backup\\u1\\p1\\a.jpg "), 0);
    // Outside /backup, so it must not appear in the queue.
    service.onFileWritten(QStringLiteral("/homes/u1/a.jpg"), 0);
    // The prefix matches whatever its case, and the path keeps the spelling it came with.
    service.onFileWritten(QStringLiteral("/BACKUP/u1/p1/b.jpg"), 0);
    service.onFileWritten(QStringLiteral("/backup/u1/p1/a.jpg"), 0);
    EXPECT_EQ(service.queuedPrefetchPaths(), (QStringList{QStringLiteral("/BACKUP/u1/p1/b.jpg"), QStringLiteral("/backup/u1/p1/a.jpg")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.paths().size() == 2; }, kDeadlineMs));
    EXPECT_EQ(recorder.paths(), (QStringList{QStringLiteral("/BACKUP/u1/p1/b.jpg"), QStringLiteral("/backup/u1/p1/a.jpg")}));
    // Checked right after the second path was recorded, so an entry has to leave the queue before
    // the handler is called for it, not after.
    EXPECT_TRUE(service.queuedPrefetchPaths().isEmpty());
    // Once taken, a path can be queued again; the job starts anew for it.
    service.onFileWritten(QStringLiteral("/backup/u1/p1/a.jpg"), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.paths().size() == 3; }, kDeadlineMs));
}

TEST(PhotoServiceTest, DestructionWaitsForTheCurrentThumbnailOnly)
{
    TempDataDir data;
    Recorder recorder;
    {
        PhotoService service;
        // At 100 ms a path, 200 paths would take about 20 s. Leaving the block while most are
        // still waiting shows whether the destructor drains the queue or drops it.
        service.setPrefetchHandler(recorder.handler(100));
        for (int i = 0; i < 200; ++i)
            service.onFileWritten(QStringLiteral("/backup/u/d/%1.jpg").arg(i), 0);
    }
    // The bound is loose on purpose, since how many paths get through depends on timing; even none
    // would pass. Reading the recorder here also relies on the job having ended with the service.
    EXPECT_LT(recorder.paths().size(), 200);
}

TEST(PhotoServiceTest, EngineThreadAndSwitches)
{
    TempDataDir data;
    PhotoService service;
    service.startClassifier();
    PhotoClassifier* engine = service.engine();
    ASSERT_NE(engine, nullptr);
    // A second start must keep the running engine; the pointer compared next would differ if a new
    // one were made.
    service.startClassifier();
    EXPECT_EQ(service.engine(), engine);
    EXPECT_TRUE(QDir(modelsDir()).exists());
    EXPECT_TRUE(QDir(runtimeDir()).exists());
    // Asks the service anew on each call, so the waits below see the status change as the engine
    // thread moves on.
    const auto status = [&] { return service.statusJson(QStringLiteral("u"), false, QString()).value(QStringLiteral("indexStatus")).toString(); };
    // No models here: each pass on the engine thread ends reporting them missing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == QLatin1String("need_models"); }, kDeadlineMs));
    service.setEnabled(false);
    // Requested while switched off: the status has to settle on "stopped" rather than go back to
    // "need_models".
    service.reindex();
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QLatin1String("stopped"); }, kDeadlineMs));
    // No reindex() follows. Switching on must by itself bring the status back to "need_models".
    service.setEnabled(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status() == QLatin1String("need_models"); }, kDeadlineMs));
}

TEST(PhotoServiceTest, FirstTimelinePageQueuesItsScopeOnce)
{
    TempDataDir data;
    // The two pictures are identical and have no Exif block; their names carry different days. The
    // queue is expected newest first, so 2 January comes before 1 January.
    for (const char* name : {"IMG_20230101_100000.jpg", "IMG_20230102_100000.jpg"})
        ASSERT_TRUE(writeFileBytes(backupDir() + QStringLiteral("/u/d/") + QLatin1String(name), plainJpeg()));
    Recorder recorder;
    PhotoService service;
    service.startClassifier();
    service.setPrefetchHandler(recorder.handler());
    // Holds the job back, so that the queued paths are still there to compare.
    PhotoService::markUploadActivity();
    service.timelineJson(QStringLiteral("u"), QStringLiteral("d"), 50, 10);
    EXPECT_TRUE(service.queuedPrefetchPaths().isEmpty()) << "not the first page";
    service.timelineJson(QStringLiteral("u"), QStringLiteral("d"), 0, 10);
    EXPECT_EQ(service.queuedPrefetchPaths(), (QStringList{QStringLiteral("/backup/u/d/IMG_20230102_100000.jpg"),
                                                          QStringLiteral("/backup/u/d/IMG_20230101_100000.jpg")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.paths().size() == 2; }, kDeadlineMs));
    // Both paths have been taken by now, so an empty queue means the page request added nothing.
    // An upload differs: onFileWritten() can queue a path again once it was taken.
    service.timelineJson(QStringLiteral("u"), QStringLiteral("d"), 0, 10);
    EXPECT_TRUE(service.queuedPrefetchPaths().isEmpty()) << "a scope is queued once per process";
}

// Runs the collection calls on a service whose engine is never started, so collections have to
// work without it. Each test gets its own data directory and service, which lets ids and revisions
// start afresh.
class CollectionsTest : public ::testing::Test {
protected:
    // The answer tells what happened, and conflict separately reports a revision mismatch. Tests
    // that don't look at the flag leave it null.
    QJsonObject update(const QJsonObject& body, bool* conflict = nullptr, const QString& user = QStringLiteral("alice"))
    {
        return service_.updateCollection(user, body, conflict);
    }
    // Revision 0 creates a collection; a later change has to name the revision now stored. It is
    // sent as a double, the usual form of a JSON number, and is not checked here, so tests can
    // pass -1.
    static QJsonObject change(const QString& id, qint64 rev, const QString& name, const QJsonArray& paths = {})
    {
        return QJsonObject{{"id", id}, {"rev", double(rev)}, {"name", name}, {"paths", paths}};
    }
    // Gives an empty string when the answer has no error.
    static QString error(const QJsonObject& answer) { return answer.value(QStringLiteral("error")).toString(); }
    // Makes the backup file a logical path names; returns the path.
    static QString backupFile(const QString& logicalPath)
    {
        // Swaps the leading "/backup" for the real folder: "/backup/alice/p/1.jpg" becomes
        // backupDir() + "/alice/p/1.jpg". The prefix is assumed, not checked.
        const QString absolute = backupDir() + logicalPath.mid(int(qstrlen("/backup")));
        QDir().mkpath(QFileInfo(absolute).absolutePath());
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(writeFileBytes(absolute, "jpeg"));
        return logicalPath;
    }

    // Declared before service_, so the directory is set up first and outlives the service.
    TempDataDir data_;
    PhotoService service_;
};

TEST_F(CollectionsTest, RevisionsGuardEveryChange)
{
    bool conflict = false;
    const QJsonObject created = update(change(QStringLiteral("trip"), 0, QStringLiteral("Trip")), &conflict);
    EXPECT_EQ(created, (QJsonObject{{"ok", true}, {"item", QJsonObject{{"id", "trip"}, {"name", "Trip"}, {"paths", QJsonArray()}, {"rev", 1}}}}));
    EXPECT_FALSE(conflict);
    EXPECT_EQ(update(change(QStringLiteral("trip"), 1, QStringLiteral("Trip 2"))).value(QStringLiteral("item")).toObject().value(QStringLiteral("rev")).toInt(), 2);
    // Revision 1 was replaced by 2 just above. The refusal carries the stored item, from which the
    // caller can pick up the current revision.
    const QJsonObject stale = update(change(QStringLiteral("trip"), 1, QStringLiteral("Trip 3")), &conflict);
    EXPECT_TRUE(conflict);
    EXPECT_EQ(error(stale), QStringLiteral("rev_conflict"));
    EXPECT_EQ(stale.value(QStringLiteral("item")).toObject().value(QStringLiteral("rev")).toInt(), 2);
    // Revision 0 means "create", so using it on an existing id is a conflict and cannot overwrite
    // the collection.
    EXPECT_EQ(error(update(change(QStringLiteral("trip"), 0, QStringLiteral("Again")), &conflict)), QStringLiteral("rev_conflict"));
    EXPECT_TRUE(conflict);

    QJsonObject removal{{"id", "nope"}, {"rev", 0}, {"delete", true}};
    // Nothing is stored under this id, so the conflict comes without an item.
    const QJsonObject missing = update(removal, &conflict);
    EXPECT_EQ(missing, (QJsonObject{{"ok", false}, {"error", "rev_conflict"}}));
    removal = QJsonObject{{"id", "trip"}, {"rev", 1}, {"delete", true}};
    // Revision 1 is stale, as 2 is stored. The item in the answer shows that the collection was
    // kept.
    EXPECT_TRUE(update(removal).contains(QStringLiteral("item")));
    removal.insert(QStringLiteral("rev"), 2);
    EXPECT_EQ(update(removal, &conflict), (QJsonObject{{"ok", true}, {"deleted", true}, {"id", "trip"}}));
    EXPECT_FALSE(conflict);
    // The file stays, holding no collection.
    EXPECT_EQ(readFileBytes(collectionsFilePath(QStringLiteral("alice"))), QByteArray("{\"items\":[]}"));
    EXPECT_EQ(service_.collectionsJson(QStringLiteral("alice")), (QJsonObject{{"ok", true}, {"items", QJsonArray()}}));
}

TEST_F(CollectionsTest, InputChecks)
{
    // Two cases fix the order of the name checks. Blanks and tabs alone give "invalid_name", not
    // "unsafe_path". A tab, 32 letters and a newline make 34 characters, yet the answer is
    // "unsafe_path", not "name_too_long".
    const struct {
        QJsonObject body;
        const char* error;
    } cases[] = {
        {change(QString(65, QLatin1Char('a')), 0, QStringLiteral("x")), "invalid_collection"},
        {change(QStringLiteral("a.b"), 0, QStringLiteral("x")), "invalid_collection"},
        {QJsonObject{{"id", "a"}, {"name", "x"}}, "invalid_collection"},
        {change(QStringLiteral("a"), -1, QStringLiteral("x")), "invalid_collection"},
        {QJsonObject{{"id", "a"}, {"rev", 1.5}, {"name", "x"}}, "invalid_collection"},
        {QJsonObject{{"id", "a"}, {"rev", "0"}, {"name", "x"}}, "invalid_collection"},
        {change(QStringLiteral("a"), 0, QString(33, QLatin1Char('n'))), "name_too_long"},
        {change(QStringLiteral("a"), 0, QStringLiteral(" \t\t ")), "invalid_name"},
        // A control character is refused as sent, never cleaned away.
        {change(QStringLiteral("a"), 0, QStringLiteral("\t") + QString(32, QLatin1Char('n')) + QStringLiteral("\n")), "unsafe_path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(update(c.body)), QLatin1String(c.error)) << QJsonDocument(c.body).toJson().toStdString();
    // 32 characters after cleaning, Unicode letters in the id, no name needed to delete.
    EXPECT_TRUE(update(change(QStringLiteral("相册_1-a"), 0, QStringLiteral("  ") + QString(32, QLatin1Char('n')) + QStringLiteral(" ")))
                    .value(QStringLiteral("ok")).toBool());
    // Revision 1 is the one the creation just above left behind.
    EXPECT_TRUE(update(QJsonObject{{"id", "相册_1-a"}, {"rev", 1}, {"delete", true}}).value(QStringLiteral("ok")).toBool());
}

TEST_F(CollectionsTest, PathsStayInTheUsersBackupFolder)
{
    // Real files for nearly every kind of path requested below, so a refusal comes from the path's
    // form or owner and not from a missing file. User "a:b" has the folder a_b.
    for (const char* path : {"/backup/a_b/p/1.jpg", "/backup/a:b/p/2.jpg", "/backup/a_b/p/3.jpg", "/backup/ann/p/1.jpg",
                             "/backup/ann./p/2.jpg", "/backup/bob/p/1.jpg"})
        backupFile(QLatin1String(path));
    QDir().mkpath(backupDir() + QStringLiteral("/a_b/folder.jpg"));
    // The link lies in the user's own folder but leads to bob's photo, so checking the path's text
    // alone would let it through.
    QFile::link(backupDir() + QStringLiteral("/bob/p/1.jpg"), backupDir() + QStringLiteral("/a_b/p/link.jpg"));
    // Of these eleven entries only the first is kept. The others are, in order: another folder, a
    // parent step, backslashes, a duplicate, an upper-case prefix, 1032 characters, a number, a
    // missing file, a directory and the link.
    QJsonArray requested{"/backup/a_b/p/1.jpg", "/backup/a:b/p/2.jpg", "/backup/a_b/../x.jpg", "/backup/a_b\\p\\3.jpg",
                         "/backup/a_b/p/1.jpg", "/BACKUP/a_b/p/4.jpg", QString(QStringLiteral("/backup/a_b/") + QString(1020, QLatin1Char('x'))), 7,
                         "/backup/a_b/p/missing.jpg", "/backup/a_b/folder.jpg", "/backup/a_b/p/link.jpg"};
    // Refused paths are dropped one by one without failing the update.
    QJsonArray stored = update(change(QStringLiteral("c"), 0, QStringLiteral("C"), requested), nullptr, QStringLiteral("a:b"))
                            .value(QStringLiteral("item")).toObject().value(QStringLiteral("paths")).toArray();
    EXPECT_EQ(stored, (QJsonArray{"/backup/a_b/p/1.jpg"}));
    // The backup folder rule: "ann." owns /backup/ann/; the file keeps the name "ann..json".
    stored = update(change(QStringLiteral("c"), 0, QStringLiteral("C"), {"/backup/ann/p/1.jpg", "/backup/ann./p/2.jpg"}),
                    nullptr, QStringLiteral("ann."))
                 .value(QStringLiteral("item")).toObject().value(QStringLiteral("paths")).toArray();
    EXPECT_EQ(stored, (QJsonArray{"/backup/ann/p/1.jpg"}));
    EXPECT_TRUE(collectionsFilePath(QStringLiteral("ann.")).endsWith(QStringLiteral("/ann..json")));
    // Leading dots are removed, while the trailing one above stays. An empty user falls back to
    // "user".
    EXPECT_TRUE(collectionsFilePath(QStringLiteral("..x")).endsWith(QStringLiteral("/x.json")));
    EXPECT_TRUE(collectionsFilePath(QString()).endsWith(QStringLiteral("/user.json")));

    QJsonArray many;
    // 2100 files exist, more than the 2000 that are kept, so it is the cap that ends the list and
    // not the first missing file.
    for (int i = 0; i < 5000; ++i)
        many.append(i < 2100 ? backupFile(QStringLiteral("/backup/alice/p/%1.jpg").arg(i))
                             : QStringLiteral("/backup/alice/p/%1.jpg").arg(i));
    stored = update(change(QStringLiteral("big"), 0, QStringLiteral("Big"), many)).value(QStringLiteral("item")).toObject().value(QStringLiteral("paths")).toArray();
    EXPECT_EQ(stored.size(), 2000);
    EXPECT_EQ(stored.last().toString(), QStringLiteral("/backup/alice/p/1999.jpg"));
}

// An account keeps at most 100 collections of 20000 paths in all: a change past that is
// refused, one that shrinks the account passes.
TEST_F(CollectionsTest, AnAccountsCollectionsAreBounded)
{
    QJsonArray photos;
    for (int i = 0; i < 2000; ++i)
        photos.append(backupFile(QStringLiteral("/backup/alice/p/%1.jpg").arg(i)));
    // Ten collections of 2000 paths and ninety empty ones reach both limits at once: 100
    // collections and 20000 paths.
    for (int i = 0; i < 100; ++i) {
        const QJsonObject answer = update(change(QStringLiteral("c%1").arg(i), 0, QStringLiteral("C"), i < 10 ? photos : QJsonArray()));
        ASSERT_TRUE(answer.value(QStringLiteral("ok")).toBool()) << i << " " << error(answer).toStdString();
    }
    EXPECT_EQ(error(update(change(QStringLiteral("c100"), 0, QStringLiteral("C")))), QStringLiteral("collection_limit"));
    // c50 is empty, so one photo would make 20001 paths. The refusal leaves its revision at 1,
    // which the later try relies on.
    EXPECT_EQ(error(update(change(QStringLiteral("c50"), 1, QStringLiteral("C"), {photos.first()}))),
              QStringLiteral("collection_limit"))
        << "20000 paths are stored already";
    // Shrinks c0 from 2000 paths to one, leaving 18001 in the account and room for the c50 change
    // that was refused before.
    EXPECT_TRUE(update(change(QStringLiteral("c0"), 1, QStringLiteral("C"), {photos.first()})).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(update(change(QStringLiteral("c50"), 1, QStringLiteral("C"), {photos.first()})).value(QStringLiteral("ok")).toBool());
    // Brings the count down to 99, so c100 can now be created.
    EXPECT_TRUE(update(QJsonObject{{"id", "c99"}, {"rev", 1}, {"delete", true}}).value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(update(change(QStringLiteral("c100"), 0, QStringLiteral("C"))).value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(service_.collectionsJson(QStringLiteral("alice")).value(QStringLiteral("items")).toArray().size(), 100);
}

TEST_F(CollectionsTest, DamagedFilesAreKeptAsideAndFailedWritesChangeNothing)
{
    const QString file = collectionsFilePath(QStringLiteral("alice"));
    ASSERT_TRUE(writeFileBytes(file, "{\"items\": [ broken"));
    EXPECT_EQ(service_.collectionsJson(QStringLiteral("alice")).value(QStringLiteral("items")).toArray(), QJsonArray());
    EXPECT_EQ(readFileBytes(file), QByteArray("{\"items\": [ broken")) << "reading leaves it alone";
    // The damaged file counts as holding no collection, so revision 0 is right. This first write
    // is what moves the old content aside.
    EXPECT_TRUE(update(change(QStringLiteral("new"), 0, QStringLiteral("New"))).value(QStringLiteral("ok")).toBool());
    // Matched by pattern, since the end of the name is not fixed here.
    const QStringList aside = QDir(QFileInfo(file).path()).entryList({QStringLiteral("alice.json.bad-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFileBytes(QFileInfo(file).path() + QLatin1Char('/') + aside.first()), QByteArray("{\"items\": [ broken"));

    // The folder cannot be made: the write fails and reports it.
    ASSERT_TRUE(QDir(QFileInfo(file).path()).removeRecursively());
    // A plain file in the folder's place makes creating it fail even for root, which removing
    // permissions would not.
    ASSERT_TRUE(writeFileBytes(QFileInfo(file).path(), "a file where the folder belongs"));
    EXPECT_EQ(error(update(change(QStringLiteral("x"), 0, QStringLiteral("X")))), QStringLiteral("write_failed"));
}

} // namespace

namespace {

// The service's end waits for the engine to finish its rescans and save, however long that
// takes, rather than destroying a running thread.
TEST(PhotoServiceShutdownTest, EndingTheServiceWaitsForTheEngineAndKeepsItsLists)
{
    TempDataDir data;
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(writeFileBytes(backupDir() + QStringLiteral("/u/d/p%1.jpg").arg(i), plainJpeg()));
    {
        PhotoService service;
        service.startClassifier();
        // Asks from version 0 and gets the full count right after the start, so the files are
        // listed before their metadata has been read.
        const QJsonObject reset = service.timelineDelta(QStringLiteral("u"), QStringLiteral("d"), 0, true);
        ASSERT_EQ(reset.value(QStringLiteral("total")).toInt(), 400);
        // A metadata rescan of 400 files is under way as the service goes.
    }
    ScopeListSnapshot saved;
    // Read straight from disk once the service is gone, so the list must have been saved by the
    // time its destructor returned.
    ASSERT_TRUE(readScopeList(QStringLiteral("u/d"), &saved));
    EXPECT_EQ(saved.items.size(), 400);
    // Only a lower bound, as the test does not fix how often the list changes before the end.
    EXPECT_GE(saved.version, 1);
}

} // namespace
