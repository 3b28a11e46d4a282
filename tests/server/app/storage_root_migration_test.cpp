/*
 * Checks which default root storageRoot() settles on when a drive holds the folder lumo_storage,
 * kova_storage or both. The call itself does the renaming, so each case prepares the drive first,
 * then calls it and compares the folders and the log.
 */
#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "support/app_test_support.h"

// The one-time check runs once per process until it succeeds: these cases keep this order.
TEST(StorageRoot, FailedRenameKeepsUsingTheOldRoot)
{
    DataDirFixture data;
    const QString oldRoot = makeDirs(data.drive() + QStringLiteral("/lumo_storage"));
    const QString newRoot = data.drive() + QStringLiteral("/kova_storage");
    // A dangling link does not count as an existing new root, and a folder cannot replace it.
    ASSERT_TRUE(QFile::link(data.drive() + QStringLiteral("/nowhere"), newRoot));
    EXPECT_EQ(storageRoot(), oldRoot);
    // publicDir() must follow the same choice, or the two would point into different trees.
    EXPECT_EQ(publicDir(), oldRoot + QStringLiteral("/public"));
    EXPECT_TRUE(QFileInfo(oldRoot).isDir());
    EXPECT_TRUE(data.log().contains(
        QStringLiteral("[WARN] Failed to rename default storage root %1 -> %2; still using %1").arg(oldRoot, newRoot)));
}

TEST(StorageRoot, OldDefaultRootIsRenamedOnce)
{
    DataDirFixture data;
    const QString oldRoot = data.drive() + QStringLiteral("/lumo_storage");
    const QString newRoot = data.drive() + QStringLiteral("/kova_storage");
    // A file inside shows that the folder itself moved, rather than an empty one being made under
    // the new name.
    ASSERT_TRUE(writeFileBytes(oldRoot + QStringLiteral("/public/a.txt"), "kept"));
    EXPECT_EQ(storageRoot(), newRoot);
    EXPECT_EQ(readFileBytes(newRoot + QStringLiteral("/public/a.txt")), QByteArray("kept"));
    EXPECT_FALSE(QFileInfo::exists(oldRoot));
    EXPECT_TRUE(data.log().contains(QStringLiteral("[INFO] Renamed default storage root %1 -> %2").arg(oldRoot, newRoot)));
}

TEST(StorageRoot, WithBothDefaultRootsTheNewOneIsUsed)
{
    DataDirFixture data;
    const QString oldRoot = makeDirs(data.drive() + QStringLiteral("/lumo_storage"));
    const QString newRoot = makeDirs(data.drive() + QStringLiteral("/kova_storage"));
    EXPECT_EQ(storageRoot(), newRoot);
    // Nothing is merged or removed: the old folder stays for its owner to deal with.
    EXPECT_TRUE(QFileInfo(oldRoot).isDir());
    EXPECT_FALSE(data.log().contains(QStringLiteral("Renamed")));
}

