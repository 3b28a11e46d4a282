// Which storage root the service takes for the one it set up, and when it refuses one.
#include "common/storage_mark.h"

#include "common/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace {

TEST(StorageMark, AtStartARootIsTakenOnlyWhenItIsPlainlyTheOneSetUp)
{
    enum Root { Absent, Empty, LostAndFoundOnly, HoldsFiles, Marked };
    const struct {
        const char* name;
        Root root;
        bool sharesExist; // a data directory in use already
        bool markedBefore; // a data directory that has marked a root
        bool taken;
        const char* logged;
    } cases[] = {
        {"first start, no root yet", Absent, false, false, true, nullptr},
        {"first start on a fresh disk", LostAndFoundOnly, false, false, true, nullptr},
        {"an earlier version's tree", HoldsFiles, true, false, true, "had no mark yet; marked it"},
        {"marked", Marked, true, true, true, nullptr},
        {"marked by a version that kept no record", Marked, true, false, true, nullptr},
        {"a disk not mounted: its empty mount point", Empty, true, true, false, "[ERROR] Storage root"},
        {"another, fresh disk in its place", LostAndFoundOnly, true, true, false, "[ERROR] Storage root"},
        {"a root that is not there", Absent, true, true, false, "[ERROR] Storage root"},
        {"a disk not mounted, files on its mount point", HoldsFiles, true, true, false, "holding files without its mark"},
        {"the same before any share was saved", HoldsFiles, false, true, false, "holding files without its mark"},
        {"no root yet, one marked before", Absent, false, true, false, "[ERROR] Storage root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataDir data;
        LogCapture log;
        const QString root = storageRoot();
        if (c.root != Absent) {
            ASSERT_TRUE(QDir().mkpath(root));
        }
        if (c.root == LostAndFoundOnly) {
            ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/lost+found")));
        }
        if (c.root == HoldsFiles) {
            ASSERT_TRUE(writeFileBytes(root + QStringLiteral("/public/a.txt"), "a"));
        }
        if (c.root == Marked) {
            ASSERT_TRUE(writeStorageMark(root));
        }
        QFile::remove(storageMarkedRecordPath());
        if (c.markedBefore) {
            ASSERT_TRUE(writeFileBytes(storageMarkedRecordPath(), "/elsewhere\n"));
        }
        if (c.sharesExist) {
            ASSERT_TRUE(writeFileBytes(sharesFilePath(), "{}"));
        }

        ensureDataLayout();
        EXPECT_EQ(hasStorageMark(root), c.taken);
        EXPECT_EQ(storageRootMissing(), !c.taken);
        // A root taken is recorded: from now on one without its mark is its disk away.
        EXPECT_EQ(dataDirMarkedARoot(), c.taken || c.markedBefore);
        // Nothing is made in a root that is not taken: it would land beneath a missing disk.
        EXPECT_EQ(QFileInfo(root + QStringLiteral("/homes")).isDir(), c.taken);
        if (c.logged)
            EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
        else
            EXPECT_FALSE(log.text().contains(QLatin1String("Storage root"))) << log.text().toStdString();
    }
}

TEST(StorageMark, AMarkGoneUnderTheRunningServiceIsMadeAgainWhereTheTreeStillIs)
{
    const struct {
        const char* name;
        const char* removed; // below the root
    } cases[] = {
        {"the mark removed by hand", "/.trash/.kova-storage"},
        {"the trash emptied by hand", "/.trash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataDir data;
        LogCapture log;
        ensureDataLayout();
        const QString root = storageRoot();
        ASSERT_TRUE(writeFileBytes(root + QStringLiteral("/public/a.txt"), "a"));
        ASSERT_FALSE(storageRootMissing());
        const QString removed = root + QLatin1String(c.removed);
        ASSERT_TRUE(QFileInfo(removed).isDir() ? QDir(removed).removeRecursively() : QFile::remove(removed));
        // Looked at again within a quarter second, and taken as ours at once.
        QTest::qWait(300);
        EXPECT_FALSE(storageRootMissing());
        EXPECT_TRUE(hasStorageMark(root));
        EXPECT_EQ(log.text().count(QStringLiteral("[WARN] Storage root %1 lost its mark").arg(root)), 1)
            << log.text().toStdString();
        EXPECT_FALSE(log.text().contains(QLatin1String("[ERROR]"))) << log.text().toStdString();
    }
}

TEST(StorageMark, ARootEmptiedUnderTheRunningServiceIsMissingUntilItIsBack)
{
    TempDataDir data;
    LogCapture log;
    ensureDataLayout();
    const QString root = storageRoot();
    ASSERT_FALSE(storageRootMissing());
    const QByteArray mark = readFileBytes(storageMarkPath(root));
    // What an unmounted disk leaves: its empty mount point.
    ASSERT_TRUE(QDir(root).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(root));
    // A root found marked is not looked at again on every call, but its loss is seen soon.
    EXPECT_TRUE(QTest::qWaitFor([] { return storageRootMissing(); }, 10000));
    EXPECT_TRUE(storageRootMissing());
    EXPECT_FALSE(hasStorageMark(root)); // nothing is written beneath a missing disk
    EXPECT_EQ(log.text().count(QStringLiteral("[ERROR] Storage root %1 lost its mark").arg(root)), 1);
    ASSERT_TRUE(writeFileBytes(storageMarkPath(root), mark));
    EXPECT_FALSE(storageRootMissing());
    EXPECT_TRUE(log.text().contains(QStringLiteral("[INFO] Storage root %1 is back with its mark").arg(root)));
}

} // namespace
