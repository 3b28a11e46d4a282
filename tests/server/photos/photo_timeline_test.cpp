// Timeline pages and the change feed as phones read them, fed by the file notifications that
// uploads, deletions, renames and capture-time edits send.
#include "photo_engine_support.h"

#include "server/photos/capture_time.h"

#include <QFileInfo>

using namespace phototest;

namespace {

class PhotoTimelineTest : public EngineFixture {
protected:
    // A scope with a built list; returns its version.
    qint64 built()
    {
        const qint64 v = delta(0).value(QStringLiteral("version")).toVariant().toLongLong();
        engine().waitForBackgroundWork();
        return version() ? version() : v;
    }
    static qint64 versionOf(const QJsonObject& answer) { return answer.value(QStringLiteral("version")).toVariant().toLongLong(); }
};

TEST_F(PhotoTimelineTest, MissingNamesGiveEmptyAnswers)
{
    EXPECT_EQ(engine().timeline(QStringLiteral("  "), QStringLiteral("phone"), 0, 10),
              (QJsonObject{{"ok", true}, {"timeline", true}, {"items", QJsonArray()}, {"total", 0}, {"offset", 0}, {"limit", 0}, {"version", 0}}));
    EXPECT_EQ(engine().timelineDelta(QStringLiteral("alice"), QStringLiteral(" "), 0, true),
              (QJsonObject{{"ok", true}, {"items", QJsonArray()}, {"videos", QJsonArray()}}));
    EXPECT_EQ(engine().backupItems(QString(), QStringLiteral("phone")), (QJsonObject{{"ok", true}, {"items", QJsonArray()}}));
    // A scope folder that does not exist is an empty list at version 1.
    const QJsonObject empty = page(0, 10);
    EXPECT_EQ(empty.value(QStringLiteral("total")).toInt(), 0);
    EXPECT_EQ(versionOf(empty), 1);
}

TEST(PhotoFileItemTest, TimesAsUtcText)
{
    const struct {
        qint64 taken;
        qint64 mtime;
        const char* text;
    } cases[] = {
        {0, 0, ""},
        {-5, -5, ""},
        {0, 1000, "1970-01-01T00:00:01Z"},
        {utcMs(2000, 2, 29, 23, 59, 59) + 999, 1, "2000-02-29T23:59:59Z"},
        {utcMs(2100, 3, 1, 0, 0, 0), 1, "2100-03-01T00:00:00Z"},
        {utcMs(2024, 12, 31, 12, 0, 0), 1, "2024-12-31T12:00:00Z"},
        {QDateTime(QDate(12000, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch(), 1,
         nullptr}, // beyond four-digit years: as QDateTime writes it
    };
    for (const auto& c : cases) {
        PhotoIndexEntry entry;
        entry.path = QStringLiteral("/backup/u/d/A.Photo.JPG");
        entry.takenMs = c.taken;
        entry.mtimeMs = c.mtime;
        const QJsonObject item = fileItemJson(entry);
        const QString expected = c.text ? QLatin1String(c.text)
                                        : QDateTime::fromMSecsSinceEpoch(c.taken, Qt::UTC).toString(Qt::ISODate);
        EXPECT_EQ(item.value(QStringLiteral("mtime")).toString(), expected) << c.taken;
        EXPECT_EQ(item.value(QStringLiteral("suffix")).toString(), QStringLiteral("jpg"));
        EXPECT_EQ(item.value(QStringLiteral("name")).toString(), QStringLiteral("A.Photo.JPG"));
    }
}

TEST_F(PhotoTimelineTest, PagesGoNewestFirstWithTiesByPath)
{
    put(QStringLiteral("IMG_20230101_100000.jpg"));
    // Same time, no name date: "IMG_B" sorts before "img_a" (code units, case-sensitive).
    for (const QString& name : {QStringLiteral("b/IMG_B.jpg"), QStringLiteral("b/img_a.jpg")}) {
        QFile same(backupPhysicalPath(put(name)));
        ASSERT_TRUE(same.open(QIODevice::ReadWrite)
                    && same.setFileTime(QDateTime(QDate(2023, 3, 1), QTime(10, 0), Qt::UTC), QFileDevice::FileModificationTime));
    }
    put(QStringLiteral("VID_20230201_100000.mp4"), QByteArray("not really a movie"));
    const QString undated = put(QStringLiteral("plain.png"), plainPng());
    const QDateTime mtime = QDateTime(QDate(2022, 6, 1), QTime(8, 30, 0), Qt::UTC);
    QFile file(backupPhysicalPath(undated));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.setFileTime(mtime, QFileDevice::FileModificationTime));
    file.close();

    const QJsonObject first = page(-5, 3);
    EXPECT_EQ(first.value(QStringLiteral("offset")).toInt(), 0);
    EXPECT_EQ(first.value(QStringLiteral("limit")).toInt(), 3);
    EXPECT_EQ(first.value(QStringLiteral("total")).toInt(), 5);
    EXPECT_EQ(names(first.value(QStringLiteral("items")).toArray()),
              (QStringList{QStringLiteral("IMG_B.jpg"), QStringLiteral("img_a.jpg"),
                           QStringLiteral("VID_20230201_100000.mp4")}));
    const QJsonObject rest = page(3, 0);
    EXPECT_EQ(rest.value(QStringLiteral("limit")).toInt(), 5) << "no limit: everything, limit = total";
    const QJsonArray items = rest.value(QStringLiteral("items")).toArray();
    ASSERT_EQ(items.size(), 2);
    const QJsonObject plain = items.at(1).toObject();
    EXPECT_EQ(plain, (QJsonObject{{"name", "plain.png"}, {"isDir", false}, {"size", double(plainPng().size())},
                                  {"mtime", "2022-06-01T08:30:00Z"}, {"suffix", "png"}, {"path", undated}}));
    EXPECT_EQ(page(5, 10).value(QStringLiteral("items")).toArray().size(), 0);
    EXPECT_EQ(page(0, 5000).value(QStringLiteral("limit")).toInt(), 1000);
    // The first timeline page orders the paths the thumbnail prefetch uses.
    EXPECT_EQ(engine().scopePaths(QStringLiteral("alice"), QStringLiteral("phone")).size(), 5);
    EXPECT_EQ(engine().scopePaths(QStringLiteral("alice"), QStringLiteral("other")), QStringList());
}

struct DeltaCase {
    const char* what;
    qint64 since; // relative to the version before the edits (`base`), or an absolute value below
    bool absolute;
    bool delta;
    const char* answer;
};

TEST_F(PhotoTimelineTest, ChangeFeedAnswers)
{
    put(QStringLiteral("IMG_20230101_100000.jpg"));
    const qint64 base = built();
    const QString added = put(QStringLiteral("IMG_20230105_100000.jpg"));
    engine().onFileWritten(added, 0);
    const QString gone = put(QStringLiteral("IMG_20230106_100000.jpg"));
    engine().onFileWritten(gone, 0);
    ASSERT_TRUE(QFile::remove(backupPhysicalPath(gone)));
    engine().onFileRemoved(gone);
    const qint64 now = version();
    ASSERT_EQ(now, base + 3);
    const DeltaCase cases[] = {
        {"current version", 0, false, false, "unchanged"},
        {"since the base", 0, false, true, "delta"},
        {"no delta asked", -1, false, false, "reset"},
        {"zero", 0, true, true, "reset"},
        {"negative", -4, true, true, "reset"},
        {"ahead of the list", 99, true, true, "reset"},
    };
    for (const DeltaCase& c : cases) {
        const qint64 since = c.absolute ? c.since : (c.since == 0 && !c.delta ? now : base + c.since);
        const QJsonObject answer = delta(since, c.delta);
        EXPECT_TRUE(answer.value(QLatin1String(c.answer)).toBool()) << c.what << ' ' << QJsonDocument(answer).toJson().toStdString();
        EXPECT_EQ(versionOf(answer), now) << c.what;
    }
    // Each path once: added is in items, the written-then-removed file only in removed.
    const QJsonObject changes = delta(base);
    EXPECT_EQ(names(changes.value(QStringLiteral("items")).toArray()), QStringList{QStringLiteral("IMG_20230105_100000.jpg")});
    EXPECT_EQ(changes.value(QStringLiteral("removed")).toArray(), QJsonArray{gone});
    EXPECT_EQ(changes.value(QStringLiteral("videos")).toArray(), QJsonArray());
    // From one edit later on, the first addition is not repeated.
    EXPECT_EQ(delta(base + 1).value(QStringLiteral("items")).toArray(), QJsonArray());
}

// Pages asked with the version of the first one come from the order that page came from, or say
// that the list moved on: capture times read between two pages reorder the list, and a page of
// the new order would repeat some photos and miss others.
TEST_F(PhotoTimelineTest, APageAskedWithAnOlderVersionSaysTheListMovedOn)
{
    for (int i = 1; i <= 6; ++i)
        put(QStringLiteral("IMG_2023010%1_100000.jpg").arg(i));
    const qint64 base = built();
    const QJsonObject first = engine().timeline(QStringLiteral("alice"), QStringLiteral("phone"), 0, 3, base);
    ASSERT_EQ(versionOf(first), base);
    EXPECT_EQ(first.value(QStringLiteral("items")).toArray().size(), 3);
    const QJsonObject same = engine().timeline(QStringLiteral("alice"), QStringLiteral("phone"), 3, 3, base);
    EXPECT_TRUE(same.value(QStringLiteral("timeline")).toBool());
    EXPECT_EQ(same.value(QStringLiteral("items")).toArray().size(), 3);

    // The oldest photo's capture time is read as the newest: the order changes.
    const QString moved = QStringLiteral("/backup/alice/phone/IMG_20230101_100000.jpg");
    engine().onFileWritten(moved, utcMs(2024, 1, 1, 0, 0, 0));
    ASSERT_GT(version(), base);
    const QJsonObject later = engine().timeline(QStringLiteral("alice"), QStringLiteral("phone"), 3, 3, base);
    EXPECT_TRUE(later.value(QStringLiteral("reset")).toBool()) << QJsonDocument(later).toJson().toStdString();
    EXPECT_FALSE(later.contains(QStringLiteral("items")));
    EXPECT_EQ(versionOf(later), version());
    EXPECT_EQ(later.value(QStringLiteral("total")).toInt(), 6);
    // Without a version, or with the list's own, a page is a page.
    for (const qint64 asked : {qint64(0), version()}) {
        const QJsonObject page = engine().timeline(QStringLiteral("alice"), QStringLiteral("phone"), 0, 3, asked);
        EXPECT_EQ(names(page.value(QStringLiteral("items")).toArray()).value(0), QStringLiteral("IMG_20230101_100000.jpg"))
            << asked;
    }
}

TEST_F(PhotoTimelineTest, UploadsAreListedAtOnce)
{
    put(QStringLiteral("IMG_20230101_100000.jpg"));
    const qint64 base = built();
    // A plausible hint: listed with it, read, no rescan needed.
    const QString hinted = put(QStringLiteral("upload1.jpg"));
    engine().onFileWritten(hinted, utcMs(2023, 5, 5, 5, 5, 5));
    PhotoIndexEntry entry = list().items.value(hinted);
    EXPECT_EQ(entry.takenMs, utcMs(2023, 5, 5, 5, 5, 5));
    EXPECT_TRUE(entry.metadataRead);
    // No hint, no name date, no user-set time: listed with 0 and left to the rescan, which
    // reads the Exif time.
    const QString plain = put(QStringLiteral("upload2.jpg"), jpegWithExif(exifBlockWithOriginal("2022:02:02 02:02:02", "+00:00")));
    engine().onFileWritten(QStringLiteral("backup\\alice\\phone//upload2.jpg"), 0);
    // The rescan may already be reading it; the change records show what the upload listed.
    const QList<ScopeChange> log = PhotoClassifierProbe::changeLog(engine(), QStringLiteral("alice/phone"));
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.at(0).entry.path, hinted);
    EXPECT_EQ(log.at(0).version, base + 1);
    EXPECT_EQ(log.at(1).entry.path, plain);
    EXPECT_EQ(log.at(1).version, base + 2);
    EXPECT_EQ(log.at(1).entry.takenMs, 0);
    EXPECT_FALSE(log.at(1).entry.metadataRead);
    engine().waitForBackgroundWork();
    EXPECT_EQ(list().items.value(plain).takenMs, utcMs(2022, 2, 2, 2, 2, 2));
    // Rewriting without a hint keeps the time; a plausible hint replaces it.
    engine().onFileWritten(hinted, 0);
    EXPECT_EQ(list().items.value(hinted).takenMs, utcMs(2023, 5, 5, 5, 5, 5));
    engine().onFileWritten(hinted, utcMs(2023, 6, 6, 6, 6, 6));
    EXPECT_EQ(list().items.value(hinted).takenMs, utcMs(2023, 6, 6, 6, 6, 6));
    // Another letter case is another path.
    const qint64 before = version();
    engine().onFileWritten(QStringLiteral("/backup/alice/phone/UPLOAD1.jpg"), 0);
    EXPECT_EQ(version(), before);
    EXPECT_FALSE(list().items.contains(QStringLiteral("/backup/alice/phone/UPLOAD1.jpg")));
}

TEST_F(PhotoTimelineTest, NonMediaAndUnknownFilesMarkTheListStale)
{
    put(QStringLiteral("IMG_20230101_100000.jpg"));
    built();
    const QString key = QStringLiteral("alice/phone");
    // Rescans are held (a job counts as running) so the marks can be seen before they clear.
    PhotoClassifierProbe::markRunning(engine(), key);
    engine().onFileWritten(put(QStringLiteral("notes.txt"), "x"), 0);
    EXPECT_TRUE(list().stale);
    EXPECT_EQ(list().items.size(), 1);
    EXPECT_TRUE(PhotoClassifierProbe::rescanPending(engine(), key));
    PhotoClassifierProbe::releaseRunning(engine(), QStringLiteral("alice"), QStringLiteral("phone"));
    engine().waitForBackgroundWork();
    EXPECT_FALSE(list().stale);
    // Deleting a file that is not listed.
    PhotoClassifierProbe::markRunning(engine(), key);
    engine().onFileRemoved(QStringLiteral("/backup/alice/phone/never-there.jpg"));
    EXPECT_TRUE(list().stale);
    EXPECT_TRUE(PhotoClassifierProbe::rescanPending(engine(), key));
    PhotoClassifierProbe::releaseRunning(engine(), QStringLiteral("alice"), QStringLiteral("phone"));
    engine().waitForBackgroundWork();
    EXPECT_FALSE(list().stale);
    // A notification for a scope nobody asked about changes nothing.
    engine().onFileWritten(put(QStringLiteral("a.jpg"), plainJpeg(), QStringLiteral("bob"), QStringLiteral("tab")), 0);
    EXPECT_EQ(engine().scopeVersion(QStringLiteral("bob"), QStringLiteral("tab")), 0);
    // Paths outside a backup scope are ignored.
    engine().onFileWritten(QStringLiteral("/home/alice/a.jpg"), 0);
    engine().onFileRemoved(QStringLiteral("/backup/alice"));
}

TEST_F(PhotoTimelineTest, FolderRemovals)
{
    for (int i = 0; i < 150; ++i)
        put(QStringLiteral("small/IMG_20230101_10%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
    for (int i = 0; i < 201; ++i)
        put(QStringLiteral("large/IMG_20230102_10%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
    const qint64 base = built();
    ASSERT_EQ(list().items.size(), 351);
    ASSERT_TRUE(QDir(scopeFolder() + QStringLiteral("/small")).removeRecursively());
    engine().onFileRemoved(QStringLiteral("/backup/alice/phone/small"));
    EXPECT_EQ(version(), base + 150);
    EXPECT_FALSE(list().stale);
    EXPECT_EQ(delta(base).value(QStringLiteral("removed")).toArray().size(), 150);

    ASSERT_TRUE(QDir(scopeFolder() + QStringLiteral("/large")).removeRecursively());
    PhotoClassifierProbe::markRunning(engine(), QStringLiteral("alice/phone")); // hold the rescan
    engine().onFileRemoved(QStringLiteral("/backup/alice/phone/large/"));
    EXPECT_TRUE(list().stale);
    EXPECT_EQ(list().items.size(), 201);
    EXPECT_TRUE(PhotoClassifierProbe::changeLog(engine(), QStringLiteral("alice/phone")).isEmpty());
    PhotoClassifierProbe::releaseRunning(engine(), QStringLiteral("alice"), QStringLiteral("phone"));
    engine().waitForBackgroundWork();
    EXPECT_EQ(list().items.size(), 0);
    EXPECT_TRUE(delta(base + 150).value(QStringLiteral("reset")).toBool());
}

TEST_F(PhotoTimelineTest, MovesAndCaptureTimes)
{
    const QString photo = put(QStringLiteral("2023/photo.jpg"));
    put(QStringLiteral("2023b.jpg"));
    built();
    EXPECT_FALSE(engine().setCaptureTime(photo, utcMs(1989, 12, 31, 0, 0, 0)));
    EXPECT_FALSE(engine().setCaptureTime(QStringLiteral("/home/alice/x.jpg"), utcMs(2020, 1, 1, 0, 0, 0)));
    const qint64 before = version();
    EXPECT_TRUE(engine().setCaptureTime(photo, utcMs(2020, 1, 1, 0, 0, 0)));
    EXPECT_TRUE(engine().setCaptureTime(photo, utcMs(2020, 1, 1, 0, 0, 0)));
    EXPECT_EQ(version(), before + 1) << "the same time twice is one change";
    EXPECT_TRUE(engine().setCaptureTime(QStringLiteral("/backup/alice/phone/2023b.jpg"), utcMs(2019, 1, 1, 0, 0, 0)));

    // A renamed folder: the user-set times move below it; 2023b.jpg keeps its own.
    ASSERT_TRUE(QDir().mkpath(scopeFolder(QStringLiteral("alice"), QStringLiteral("tab"))));
    ASSERT_TRUE(QDir().rename(scopeFolder() + QStringLiteral("/2023"), scopeFolder(QStringLiteral("alice"), QStringLiteral("tab")) + QStringLiteral("/2023")));
    engine().onFileMoved(QStringLiteral("/backup/alice/phone/2023"), QStringLiteral("/backup/alice/tab/2023"));
    EXPECT_EQ(PhotoClassifierProbe::captures(engine(), QStringLiteral("alice/tab")),
              (CaptureMap{{QStringLiteral("/backup/alice/tab/2023/photo.jpg"), utcMs(2020, 1, 1, 0, 0, 0)}}));
    EXPECT_EQ(PhotoClassifierProbe::captures(engine(), QStringLiteral("alice/phone")),
              (CaptureMap{{QStringLiteral("/backup/alice/phone/2023b.jpg"), utcMs(2019, 1, 1, 0, 0, 0)}}));
    EXPECT_FALSE(list().items.contains(photo));

    // A photo renamed within its scope keeps its capture time through the move.
    const QString dated = put(QStringLiteral("IMG_20230707_070707.jpg"));
    engine().onFileWritten(dated, 0);
    ASSERT_TRUE(QFile::rename(backupPhysicalPath(dated), scopeFolder() + QStringLiteral("/renamed.jpg")));
    const qint64 beforeMove = version();
    engine().onFileMoved(dated, QStringLiteral("/backup/alice/phone/renamed.jpg"));
    EXPECT_EQ(version(), beforeMove + 2);
    EXPECT_EQ(list().items.value(QStringLiteral("/backup/alice/phone/renamed.jpg")).takenMs, localMs(2023, 7, 7, 7, 7, 7));
    // The backup list reports user-set times even where the entry has none yet.
    const QJsonArray items = engine().backupItems(QStringLiteral("alice"), QStringLiteral("phone")).value(QStringLiteral("items")).toArray();
    bool sawUserSet = false;
    for (const QJsonValue& item : items) {
        if (item.toObject().value(QStringLiteral("path")).toString() == QLatin1String("/backup/alice/phone/2023b.jpg"))
            sawUserSet = item.toObject().value(QStringLiteral("takenMs")).toDouble() == double(utcMs(2019, 1, 1, 0, 0, 0));
    }
    EXPECT_TRUE(sawUserSet);
}

// Clients spell the root, user and device folders in any case (the file API accepts them):
// the list keys the file as the walk does, so a later rescan neither doubles nor keeps it.
TEST_F(PhotoTimelineTest, FolderSpellingsNameTheListedFile)
{
    const auto listedPaths = [&] {
        QStringList keys = list().items.keys();
        keys.sort();
        return keys;
    };
    put(QStringLiteral("a.jpg"));
    built();
    const QString listed = put(QStringLiteral("new.jpg"));
    engine().onFileWritten(QStringLiteral("/BACKUP/Alice/PHONE/new.jpg"), utcMs(2023, 5, 5, 5, 5, 5));
    EXPECT_TRUE(list().items.contains(listed));
    EXPECT_EQ(list().items.size(), 2);
    EXPECT_TRUE(engine().setCaptureTime(QStringLiteral("/Backup/alice/phone/new.jpg"), utcMs(2020, 1, 1, 0, 0, 0)));
    EXPECT_EQ(list().items.value(listed).takenMs, utcMs(2020, 1, 1, 0, 0, 0));
    PhotoClassifierProbe::rescan(engine(), QStringLiteral("alice"), QStringLiteral("phone"), true);
    engine().waitForBackgroundWork();
    EXPECT_EQ(listedPaths(), (QStringList{QStringLiteral("/backup/alice/phone/a.jpg"), listed}));
    EXPECT_EQ(list().items.value(listed).takenMs, utcMs(2020, 1, 1, 0, 0, 0));

    ASSERT_TRUE(QFile::remove(backupPhysicalPath(listed)));
    engine().onFileRemoved(QStringLiteral("/backup/ALICE/phone/new.jpg"));
    EXPECT_EQ(listedPaths(), QStringList{QStringLiteral("/backup/alice/phone/a.jpg")});
}

} // namespace
