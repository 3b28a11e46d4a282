// List versions: the bump rules, change records, versions surviving restarts and lost list
// files, the coalesced save, and the one-time migration of the old capture.json.
#include "photo_engine_support.h"

#include "server/photos/capture_time.h"

#include <QFileInfo>
#include <QThread>

using namespace phototest;

namespace {

// Follows the number a phone compares to learn whether its copy of a scope's list is current. Most
// cases lay state on disk or in memory first (a versions file, a list file, a capture file, a list
// without a version), then make the engine's first request and check the version, flags and files
// that result. The versions file is the anchor: it keeps the last number and content signature of
// a scope, so a list that is lost, behind or unnumbered continues from there. It must be in place
// before the request that needs it, and background work must end before a restart.
class PhotoVersionsTest : public EngineFixture {
protected:
    // Replaces the whole file, so a scope left out of the object has no stored version. The tests
    // call it before the engine first needs a version, or right after a restart.
    void storeVersions(const QJsonObject& versions)
    {
        ASSERT_TRUE(writeFileBytes(photoIndexDir() + QStringLiteral("/file-list-versions.json"), QJsonDocument(versions).toJson()));
    }
    static QJsonObject entry(qint64 version, const char* sig)
    {
        return QJsonObject{{QStringLiteral("version"), double(version)}, {QStringLiteral("sig"), QLatin1String(sig)}};
    }
};

TEST_F(PhotoVersionsTest, BumpRules)
{
    // Each case gets its own key because a bump writes its result back, which would change the
    // starting point of the next one. a/never is left out on purpose.
    storeVersions(QJsonObject{{QStringLiteral("a/same"), entry(5, "S")},
                              {QStringLiteral("a/same2"), entry(5, "S")},
                              {QStringLiteral("a/differs"), entry(5, "S")},
                              {QStringLiteral("a/unsigned"), entry(5, "")},
                              {QStringLiteral("a/unsigned2"), entry(5, "")},
                              {QStringLiteral("a/zero"), entry(0, "S")}});
    // With an equal signature the larger of stored and candidate wins: 5 and 0 give 5, 5 and 7
    // give 7. With a different one the result must pass the stored number, so candidate 5 becomes
    // 6. An unsigned entry accepts a candidate equal to its number (5 stays 5), but one behind it
    // (3) gives 5 + 1 = 6. With nothing stored, numbering starts at 1.
    const struct {
        const char* key;
        const char* sig;
        qint64 candidate;
        qint64 expected;
    } cases[] = {
        {"a/same", "S", 0, 5},     {"a/same2", "S", 7, 7},        {"a/differs", "T", 5, 6},
        {"a/unsigned", "T", 5, 5}, {"a/unsigned2", "T", 3, 6},    {"a/never", "T", 0, 1},
        {"a/zero", "S", 0, 1},     // a stored version of 0 counts as none
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhotoClassifierProbe::bump(engine(), QLatin1String(c.key), c.sig, c.candidate), c.expected) << c.key;
    // Every result is on disk at once.
    const QJsonObject stored =
        QJsonDocument::fromJson(readFileBytes(photoIndexDir() + QStringLiteral("/file-list-versions.json"))).object();
    // The number and the signature are replaced together, from 5 and S to 6 and T, so the next
    // bump compares with the content that got the new number.
    EXPECT_EQ(stored.value(QStringLiteral("a/differs")).toObject().value(QStringLiteral("version")).toInt(), 6);
    EXPECT_EQ(stored.value(QStringLiteral("a/differs")).toObject().value(QStringLiteral("sig")).toString(), QStringLiteral("T"));
}

TEST_F(PhotoVersionsTest, ChangeRecordsRaiseTheVersionAndKeepTheLast4000)
{
    // The list below has no version of its own, so the first change must continue from the stored
    // 12 and give 13, not 1.
    storeVersions(QJsonObject{{QStringLiteral("alice/phone"), entry(12, "S")}});
    PhotoScopeList unversioned;
    unversioned.user = QStringLiteral("alice");
    unversioned.device = QStringLiteral("phone");
    PhotoClassifierProbe::putList(engine(), QStringLiteral("alice/phone"), unversioned);
    PhotoIndexEntry photo;
    photo.path = QStringLiteral("/backup/alice/phone/0.jpg");
    PhotoClassifierProbe::recordChange(engine(), QStringLiteral("alice/phone"), photo);
    EXPECT_EQ(version(), 13);
    // A single change alters the content without computing a new signature, so the old one must
    // go. If it stayed, a list with the old content would match it and be taken for the current
    // version.
    EXPECT_EQ(PhotoClassifierProbe::storedVersion(engine(), QStringLiteral("alice/phone")).sig, QByteArray());
    // With the record above this makes 4001 changes, versions 13 to 4013. The log holds 4000, so
    // the oldest, 0.jpg at version 13, drops out.
    for (int i = 1; i <= 4000; ++i) {
        photo.path = QStringLiteral("/backup/alice/phone/%1.jpg").arg(i);
        PhotoClassifierProbe::recordChange(engine(), QStringLiteral("alice/phone"), photo);
    }
    const QList<ScopeChange> log = PhotoClassifierProbe::changeLog(engine(), QStringLiteral("alice/phone"));
    ASSERT_EQ(log.size(), 4000);
    EXPECT_EQ(log.first().entry.path, QStringLiteral("/backup/alice/phone/1.jpg"));
    EXPECT_EQ(log.last().version, 4013);
}

// Phones keep their version across restarts, a lost list file and an unchanged folder.
TEST_F(PhotoVersionsTest, VersionsSurviveRestartsAndLostListFiles)
{
    put(QStringLiteral("IMG_20230101_100000.jpg"));
    put(QStringLiteral("IMG_20230102_100000.jpg"));
    const QJsonObject first = delta(0);
    EXPECT_TRUE(first.value(QStringLiteral("reset")).toBool());
    EXPECT_EQ(first.value(QStringLiteral("total")).toInt(), 2);
    EXPECT_FALSE(first.contains(QStringLiteral("stale")));
    const qint64 v1 = first.value(QStringLiteral("version")).toVariant().toLongLong();
    EXPECT_EQ(v1, 1);
    // The files must be settled before the engine goes away, because the next one has nothing else
    // to start from.
    engine().waitForBackgroundWork();

    restart();
    EXPECT_TRUE(delta(v1).value(QStringLiteral("unchanged")).toBool()) << "restart";
    engine().waitForBackgroundWork();
    restart();
    // Only the versions file still knows version 1. The rebuilt list has the same signature, so it
    // gets the same number back, as in the a/same case of BumpRules.
    ASSERT_TRUE(QFile::remove(photoCacheFilePath(QStringLiteral("lists"), QStringLiteral("alice/phone"))));
    EXPECT_TRUE(delta(v1).value(QStringLiteral("unchanged")).toBool()) << "list file lost, same content";
    engine().waitForBackgroundWork();

    // A changed folder while the service was down: a higher version, never a reused one.
    restart();
    ASSERT_TRUE(QFile::remove(photoCacheFilePath(QStringLiteral("lists"), QStringLiteral("alice/phone"))));
    put(QStringLiteral("IMG_20230103_100000.jpg"));
    const QJsonObject changed = delta(v1);
    EXPECT_TRUE(changed.value(QStringLiteral("reset")).toBool());
    // Handing out v1 again would tell the phone "unchanged", and it would never learn of the third
    // photo.
    EXPECT_GT(changed.value(QStringLiteral("version")).toVariant().toLongLong(), v1);
}

TEST_F(PhotoVersionsTest, ListFileBehindTheVersionsFileIsMarkedStale)
{
    const QString key = QStringLiteral("alice/phone");
    ScopeListSnapshot snapshot;
    snapshot.user = QStringLiteral("alice");
    snapshot.device = QStringLiteral("phone");
    // 7 in the list file against 9 in the versions file means the list missed later changes.
    // Phones may already hold 8 or 9, so the list has to move to 9 + 1 = 10.
    snapshot.version = 7;
    ASSERT_TRUE(writeScopeList(key, snapshot));
    storeVersions(QJsonObject{{key, entry(9, "S")}});
    const QJsonObject answer = delta(0);
    // 10, stale, and 10 with no signature in the versions file at once.
    EXPECT_GE(answer.value(QStringLiteral("version")).toVariant().toLongLong(), 10);
    EXPECT_TRUE(answer.value(QStringLiteral("stale")).toBool());
    engine().waitForBackgroundWork();

    restart();
    // Now both files say 9. A missing signature alone is no reason to distrust the list, so it is
    // used as it stands and a phone at 9 is up to date.
    snapshot.version = 9;
    ASSERT_TRUE(writeScopeList(key, snapshot));
    storeVersions(QJsonObject{{key, entry(9, "")}});
    EXPECT_TRUE(engine().timelineDelta(QStringLiteral("alice"), QStringLiteral("phone"), 9, true)
                    .value(QStringLiteral("unchanged")).toBool());
    EXPECT_FALSE(list().stale);
}

TEST_F(PhotoVersionsTest, UnreadableVersionsFileIsKeptAside)
{
    const QString path = photoIndexDir() + QStringLiteral("/file-list-versions.json");
    ASSERT_TRUE(writeFileBytes(path, "{ not json"));
    put(QStringLiteral("IMG_20230101_100000.jpg"));
    // No earlier number can be read, so counting starts at 1 and the request is still answered.
    EXPECT_EQ(delta(0).value(QStringLiteral("version")).toInt(), 1);
    const QStringList aside = QDir(photoIndexDir()).entryList({QStringLiteral("file-list-versions.json.bad-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFileBytes(photoIndexDir() + QLatin1Char('/') + aside.first()), QByteArray("{ not json"));
}

TEST_F(PhotoVersionsTest, LegacyCaptureFileIsMigratedOnce)
{
    const QString legacy = captureFile();
    // One entry for each rule: a.jpg has backslashes and no leading slash and must be normalised,
    // b.jpg collides with a newer setting, old.jpg has a time too early to be accepted, and c.jpg
    // lies outside the backup tree.
    const QJsonObject old{{QStringLiteral("backup\\alice\\phone\\a.jpg"), double(utcMs(2021, 1, 1, 0, 0, 0))},
                          {QStringLiteral("/backup/alice/phone/b.jpg"), double(utcMs(2021, 2, 2, 0, 0, 0))},
                          {QStringLiteral("/backup/alice/phone/old.jpg"), double(utcMs(1985, 1, 1, 0, 0, 0))},
                          {QStringLiteral("/home/alice/c.jpg"), double(utcMs(2021, 3, 3, 0, 0, 0))}};
    ASSERT_TRUE(writeFileBytes(legacy, QJsonDocument(old).toJson()));
    // b.jpg already has a user-set time in its scope: that one stays.
    ASSERT_TRUE(writeCaptureMap(QStringLiteral("alice/phone"),
                                CaptureMap{{QStringLiteral("/backup/alice/phone/b.jpg"), utcMs(2022, 2, 2, 0, 0, 0)}}));
    // Asking for the captures of a scope is enough to bring the old entries in.
    const CaptureMap migrated = PhotoClassifierProbe::captures(engine(), QStringLiteral("alice/phone"));
    EXPECT_EQ(migrated, (CaptureMap{{QStringLiteral("/backup/alice/phone/a.jpg"), utcMs(2021, 1, 1, 0, 0, 0)},
                                    {QStringLiteral("/backup/alice/phone/b.jpg"), utcMs(2022, 2, 2, 0, 0, 0)}}));
    engine().waitForBackgroundWork();
    EXPECT_FALSE(QFileInfo::exists(legacy));
    // The merged map must be on disk by the time the old file is gone, or the migrated times would
    // be lost at the next start.
    EXPECT_EQ(readCaptureMap(QStringLiteral("alice/phone")), migrated);
}

TEST_F(PhotoVersionsTest, UnversionedListsAreNeverWritten)
{
    PhotoScopeList unversioned;
    unversioned.user = QStringLiteral("alice");
    unversioned.device = QStringLiteral("phone");
    unversioned.dirty = true;
    PhotoClassifierProbe::putList(engine(), QStringLiteral("alice/phone"), unversioned);
    PhotoClassifierProbe::save(engine());
    EXPECT_FALSE(QFileInfo::exists(photoCacheFilePath(QStringLiteral("lists"), QStringLiteral("alice/phone"))));
    // The list stays dirty although the save skipped it, so a later save can still write it once
    // it has a version.
    EXPECT_TRUE(list().dirty);
}

} // namespace
