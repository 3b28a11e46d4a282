// Rescans: directory stamps decide whether a folder is walked, walks reuse what is known,
// notifications made during a walk survive it, deferred capture times are read afterwards,
// and a shutdown waits for running jobs and saves what they found.
#include "photo_engine_support.h"

#include "server/photos/capture_time.h"

#include <QFileInfo>

using namespace phototest;

namespace {

class PhotoRescanTest : public EngineFixture {
protected:
    void build()
    {
        delta(0);
        engine().waitForBackgroundWork();
    }
    static PhotoIndexEntry entry(const QString& path, qint64 size, qint64 mtime, qint64 taken, bool read)
    {
        PhotoIndexEntry e;
        e.path = path;
        e.size = size;
        e.mtimeMs = mtime;
        e.takenMs = taken;
        e.metadataRead = read;
        return e;
    }
};

TEST_F(PhotoRescanTest, WalksOnlyWhatChanged)
{
    const QString photo = put(QStringLiteral("a.jpg"), jpegWithExif(exifBlockWithOriginal("2020:01:01 00:00:00", "+00:00")));
    build();
    ASSERT_EQ(list().items.value(photo).takenMs, utcMs(2020, 1, 1, 0, 0, 0));
    const QString hidden = scopeFolder() + QStringLiteral("/.thumbs");
    // Same size, new content, no folder touched: the stamps match and nothing is walked.
    const QDateTime mtime = QFileInfo(backupPhysicalPath(photo)).lastModified();
    QFile file(backupPhysicalPath(photo));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(0);
    const QByteArray bytes = file.readAll();
    QByteArray other = jpegWithExif(exifBlockWithOriginal("2021:01:01 00:00:00", "+00:00"));
    ASSERT_EQ(other.size(), bytes.size());
    file.seek(0);
    file.write(other);
    file.flush();
    file.setFileTime(mtime, QFileDevice::FileModificationTime);
    file.close();
    PhotoClassifierProbe::rescan(engine(), QStringLiteral("alice"), QStringLiteral("phone"), false);
    EXPECT_EQ(list().items.value(photo).takenMs, utcMs(2020, 1, 1, 0, 0, 0));
    // A stale mark (any non-media write) makes the next rescan walk; the file's size and time
    // are unchanged, so its known capture time is kept without opening it.
    engine().onFileWritten(put(QStringLiteral("notes.txt"), "x"), 0);
    engine().waitForBackgroundWork();
    EXPECT_FALSE(list().stale);
    EXPECT_EQ(list().items.value(photo).takenMs, utcMs(2020, 1, 1, 0, 0, 0));
    // A new photo in a new subfolder changes the stamps and is found; hidden folders and files
    // that are neither timeline images nor videos are not.
    put(QStringLiteral("sub/IMG_20230101_100000.jpg"));
    put(QStringLiteral("sub/scan.pdf"));
    put(QStringLiteral(".thumbs/IMG_20230101_100000.jpg"));
    PhotoClassifierProbe::rescan(engine(), QStringLiteral("alice"), QStringLiteral("phone"), false);
    const PhotoScopeList after = list();
    EXPECT_EQ(QStringList(after.items.keys()).size(), 2);
    EXPECT_TRUE(after.items.contains(QStringLiteral("/backup/alice/phone/sub/IMG_20230101_100000.jpg")));
    EXPECT_TRUE(after.dirStamps.contains(scopeFolder() + QStringLiteral("/sub")));
    EXPECT_FALSE(after.dirStamps.contains(hidden));
}

TEST_F(PhotoRescanTest, WalkMapsOnDiskNamesAndOwners)
{
    const QString file = backupDir() + QStringLiteral("/Alice/Pixel 7/DCIM/a.jpg");
    ASSERT_TRUE(writeFileBytes(file, plainJpeg()));
    const QJsonObject reset = engine().timelineDelta(QStringLiteral("alice"), QStringLiteral("pixel 7"), 0, true);
    EXPECT_EQ(reset.value(QStringLiteral("total")).toInt(), 1);
    const PhotoScopeList found = PhotoClassifierProbe::list(engine(), QStringLiteral("alice/pixel 7"));
    ASSERT_TRUE(found.items.contains(QStringLiteral("/backup/Alice/Pixel 7/DCIM/a.jpg")));
    EXPECT_EQ(found.items.value(QStringLiteral("/backup/Alice/Pixel 7/DCIM/a.jpg")).owner, QStringLiteral("alice"));
    QString logical;
    QString owner;
    ASSERT_TRUE(photoLogicalPath(file, &logical, &owner));
    EXPECT_EQ(logical, QStringLiteral("/backup/Alice/Pixel 7/DCIM/a.jpg"));
    EXPECT_EQ(owner, QStringLiteral("Alice"));
    ASSERT_TRUE(QDir().mkpath(homesDir() + QStringLiteral("/bob")));
    ASSERT_TRUE(photoLogicalPath(homesDir() + QStringLiteral("/bob/x.jpg"), &logical, &owner));
    EXPECT_EQ(logical, QStringLiteral("/home/x.jpg"));
    EXPECT_EQ(owner, QStringLiteral("bob"));
    EXPECT_EQ(mapUnderRoot(QStringLiteral("/S/Backup/u/a.jpg"), QStringLiteral("/s/backup"), QStringLiteral("/backup/")),
              QStringLiteral("/backup/u/a.jpg"));
    EXPECT_EQ(mapUnderRoot(QStringLiteral("/s/backup-old/a.jpg"), QStringLiteral("/s/backup"), QStringLiteral("/backup/")), QString());
    engine().waitForBackgroundWork();
}

TEST_F(PhotoRescanTest, ConcurrentEditsSurviveTheWalk)
{
    const QString kept = put(QStringLiteral("kept.jpg"));
    const QString added = put(QStringLiteral("added.jpg"));
    const QString removedPath = QStringLiteral("/backup/alice/phone/removed.jpg"); // no file
    const QString walkedAway = put(QStringLiteral("walked.jpg"));
    const qint64 size = plainJpeg().size();
    const qint64 mtime = QFileInfo(backupPhysicalPath(kept)).lastModified().toMSecsSinceEpoch();
    const PhotoItems snapshot{{kept, entry(kept, size, mtime, 0, false)},
                              {removedPath, entry(removedPath, 1, 1, 0, false)},
                              {walkedAway, entry(walkedAway, size, mtime, 0, false)}};
    // Meanwhile: kept got its capture time, added was uploaded, removed was deleted.
    const PhotoItems current{{kept, entry(kept, size, mtime, utcMs(2020, 2, 2, 0, 0, 0), true)},
                             {added, entry(added, size, mtime, 0, false)},
                             {walkedAway, entry(walkedAway, size, mtime, 0, false)}};
    // The walk saw kept and removed (its file since gone), but missed added.
    PhotoItems fresh{{kept, entry(kept, size, mtime, 0, false)}, {removedPath, entry(removedPath, 1, 1, 0, false)},
                     {walkedAway, entry(walkedAway, size, mtime, 0, false)}};
    mergeConcurrentEdits(snapshot, current, fresh);
    EXPECT_EQ(fresh.value(kept).takenMs, utcMs(2020, 2, 2, 0, 0, 0));
    EXPECT_TRUE(fresh.value(kept).metadataRead);
    EXPECT_TRUE(fresh.contains(added));
    EXPECT_FALSE(fresh.contains(removedPath));
    EXPECT_TRUE(fresh.contains(walkedAway));
}

TEST_F(PhotoRescanTest, MetadataStageReadsNewestFirstAndRecordsEachChange)
{
    for (int i = 0; i < 450; ++i)
        put(QStringLiteral("p%1.jpg").arg(i), jpegWithExif(exifBlockWithOriginal(
                                                 QByteArray("2021:01:01 00:") + QByteArray::number(10 + i / 60) + ':'
                                                 + QByteArray::number(10 + i % 60 % 50))));
    const qint64 first = delta(0).value(QStringLiteral("version")).toVariant().toLongLong();
    engine().waitForBackgroundWork();
    EXPECT_EQ(version(), first + 450);
    for (const PhotoIndexEntry& item : list().items) {
        EXPECT_TRUE(item.metadataRead) << item.path.toStdString();
        EXPECT_GT(item.takenMs, 0) << item.path.toStdString();
    }
    // A read result for a file whose list entry changed since the read began is dropped.
    const QString photo = QStringLiteral("/backup/alice/phone/late.jpg");
    PhotoScopeList changed = list();
    changed.items.insert(photo, entry(photo, 11, 1, 0, false));
    PhotoClassifierProbe::putList(engine(), QStringLiteral("alice/phone"), changed);
    const qint64 before = version();
    PhotoClassifierProbe::applyBatch(engine(), {entry(photo, 10, 1, utcMs(2020, 1, 1, 0, 0, 0), true)}, QStringLiteral("alice/phone"));
    EXPECT_FALSE(list().items.value(photo).metadataRead);
    EXPECT_EQ(version(), before);
    PhotoClassifierProbe::applyBatch(engine(), {entry(photo, 11, 1, utcMs(2020, 1, 1, 0, 0, 0), true)}, QStringLiteral("alice/phone"));
    EXPECT_TRUE(list().items.value(photo).metadataRead);
    EXPECT_EQ(version(), before + 1);
    engine().waitForBackgroundWork();
}

TEST_F(PhotoRescanTest, RequestsDuringARescanGiveOneRerun)
{
    put(QStringLiteral("a.jpg"));
    build();
    const QString key = QStringLiteral("alice/phone");
    // While a job runs (marked by hand here, so none really starts), requests leave one rerun.
    PhotoClassifierProbe::markRunning(engine(), key);
    for (int i = 0; i < 4; ++i)
        PhotoClassifierProbe::schedule(engine(), QStringLiteral("alice"), QStringLiteral("phone"));
    EXPECT_TRUE(PhotoClassifierProbe::rescanPending(engine(), key));
    EXPECT_TRUE(PhotoClassifierProbe::rescanRunning(engine(), key));
    // Empty names, scopes without a list: nothing is queued.
    PhotoClassifierProbe::schedule(engine(), QStringLiteral(" "), QStringLiteral("phone"));
    PhotoClassifierProbe::schedule(engine(), QStringLiteral("nobody"), QStringLiteral("phone"));
    EXPECT_FALSE(PhotoClassifierProbe::rescanRunning(engine(), QStringLiteral("nobody/phone")));
}

TEST_F(PhotoRescanTest, ShutdownWaitsForTheRescanAndSavesItsList)
{
    for (int i = 0; i < 300; ++i)
        put(QStringLiteral("x%1.jpg").arg(i), jpegWithExif(exifBlockWithOriginal("2021:03:03 03:03:03", "+00:00")));
    delta(0); // schedules the metadata rescan
    engine_.reset();
    ScopeListSnapshot saved;
    ASSERT_TRUE(readScopeList(QStringLiteral("alice/phone"), &saved));
    EXPECT_EQ(saved.items.size(), 300);
    EXPECT_GE(saved.version, 1);
}

} // namespace
