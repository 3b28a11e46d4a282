// The scope rules every part of the photo library shares: names, keys, paths and folders.
#include "server/photos/photo_records.h"

#include "common/paths.h"

#include "support/file_bytes.h"
#include "support/temp_data_dir.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

TEST(PhotoRecordsTest, BackupNamesAndScopeKeys)
{
    // Spaces and dots are stripped from both ends, and each character a file name can't hold
    // becomes one underscore, tabs included. If nothing is left, as with "....", the fallback is
    // used. A name of 100 characters is cut to 80.
    const struct {
        QString name;
        QString fallback;
        QString expected;
    } names[] = {
        {QStringLiteral("  . Pixel:7 .. "), QStringLiteral("Android"), QStringLiteral("Pixel_7")},
        {QStringLiteral(""), QStringLiteral("Android"), QStringLiteral("Android")},
        {QStringLiteral("...."), QStringLiteral("user"), QStringLiteral("user")},
        {QStringLiteral("a\\b/c*d?e\"f<g>h|i\tj"), QStringLiteral("user"), QStringLiteral("a_b_c_d_e_f_g_h_i_j")},
        {QString(100, QLatin1Char('x')), QStringLiteral("user"), QString(80, QLatin1Char('x'))},
        {QStringLiteral("ann."), QStringLiteral("user"), QStringLiteral("ann")},
    };
    for (const auto& c : names)
        EXPECT_EQ(sanitizeBackupName(c.name, c.fallback), c.expected) << c.name.toStdString();

    // Each part is cleaned as above and put in lower case, then the two are joined by a slash.
    // Spellings that differ only in case therefore share one key.
    EXPECT_EQ(scopeKey(QStringLiteral("Alice"), QStringLiteral("iPhone")), QStringLiteral("alice/iphone"));
    EXPECT_EQ(scopeKey(QStringLiteral("alice"), QStringLiteral("IPHONE")), QStringLiteral("alice/iphone"));
    EXPECT_EQ(scopeKey(QStringLiteral(" Alice "), QString()), QStringLiteral("alice/android"));
    // ".." is all dots, so it is stripped to nothing and becomes "user" instead of staying in the
    // key as a parent folder.
    EXPECT_EQ(scopeKey(QStringLiteral(".."), QStringLiteral("Pixel:7")), QStringLiteral("user/pixel_7"));
    EXPECT_EQ(scopeKey(QString(), QString()), QStringLiteral("user/android"));
}

TEST(PhotoRecordsTest, LogicalBackupPaths)
{
    // The leading slash is optional, doubled slashes count as one and "backup" matches in any
    // case. Both a user and a device must follow, and "backup" must be the first part.
    const struct {
        const char* path;
        bool ok;
        const char* user;
        const char* device;
    } parses[] = {
        {"/backup/user1/phone1/DCIM/a.jpg", true, "user1", "phone1"},
        {"backup/user1/phone1", true, "user1", "phone1"},
        {"//BACKUP//user1/phone1/", true, "user1", "phone1"},
        {"/backup/user1", false, "", ""},
        {"/public/backup/x", false, "", ""},
    };
    for (const auto& c : parses) {
        // The marker text shows that a failed parse leaves both outputs as they were.
        QString user = QStringLiteral("untouched");
        QString device = QStringLiteral("untouched");
        EXPECT_EQ(parseBackupPath(QLatin1String(c.path), &user, &device), c.ok) << c.path;
        EXPECT_EQ(user, c.ok ? QLatin1String(c.user) : QLatin1String("untouched")) << c.path;
        EXPECT_EQ(device, c.ok ? QLatin1String(c.device) : QLatin1String("untouched")) << c.path;
    }
    // Backslashes turn into slashes, doubled and trailing ones go, and outer spaces are trimmed. A
    // "." part stays and letter case is kept. Nothing at all becomes "/".
    const struct {
        const char* in;
        const char* out;
    } normal[] = {
        {"backup\\user1\\phone1\\a.jpg/", "/backup/user1/phone1/a.jpg"},
        {"", "/"},
        {"  /backup//u///d/./x.JPG  ", "/backup/u/d/./x.JPG"},
        {"/", "/"},
    };
    for (const auto& c : normal)
        EXPECT_EQ(normalisePhotoPath(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
    EXPECT_EQ(sceneDisplayName(QStringLiteral("beach")), QStringLiteral("海滩"));
    EXPECT_EQ(sceneDisplayName(QStringLiteral("other")), QStringLiteral("其他"));
    // Scene ids are matched with their case, so "Beach" is unknown and gets the name of "other".
    EXPECT_EQ(sceneDisplayName(QStringLiteral("Beach")), QStringLiteral("其他"));
    // The pictures thumbnails are made of, no more and no fewer.
    for (const char* name : {"a.JPG", "b.heic", "c.tiff", "d.webp", "e.dng", "f.heif", "g.tif", "h.bmp", "i.gif", "j.png"})
        EXPECT_TRUE(isTimelineImage(QLatin1String(name))) << name;
    // "jpg." has nothing after its last dot, so it counts as having no suffix.
    for (const char* name : {"notes.txt", "jpg.", "clip.mp4", "a.svg", "b.jp2"})
        EXPECT_FALSE(isTimelineImage(QLatin1String(name))) << name;
    EXPECT_TRUE(isPhotoVideoFile(QStringLiteral("clip.MOV")));
    // Without a dot, "mov" is a bare name and not a suffix.
    EXPECT_FALSE(isPhotoVideoFile(QStringLiteral("mov")));
}

// Folders on disk are found ignoring case; a new folder keeps the caller's spelling.
TEST(PhotoRecordsTest, ScopeFoldersIgnoreLetterCase)
{
    // The temporary root must exist before backupDir() is asked for, and it has to live until the
    // end of the test.
    TempDataDir data;
    const QString backup = backupDir();
    // No folder exists yet, so the names come back as they were given.
    EXPECT_EQ(backupPhysicalPath(QStringLiteral("/backup/user1/phone1")), backup + QStringLiteral("/user1/phone1"));
    EXPECT_EQ(backupPhysicalPath(QStringLiteral("/media/x")), QString());
    // The user and device parts are cleaned like backup names: "ann." gives "ann" and " Pixel:7 "
    // gives "Pixel_7". The doubled slash is dropped.
    EXPECT_EQ(backupPhysicalPath(QStringLiteral("/backup/ann./ Pixel:7 /DCIM//a.jpg")),
              backup + QStringLiteral("/ann/Pixel_7/DCIM/a.jpg"));

    ASSERT_TRUE(QDir().mkpath(backup + QStringLiteral("/Alice/Pixel 7")));
    // This needs a file system that tells case apart. Otherwise both calls name the same folder,
    // and the exact match below can't be told from the other one.
    ASSERT_TRUE(QDir().mkpath(backup + QStringLiteral("/alice/pixel 7")));
    ASSERT_TRUE(QDir().mkpath(backup + QStringLiteral("/Bob/phone")));
    // Exact spelling first; otherwise the first match in byte order ("Alice" before "alice").
    EXPECT_EQ(backupScopeFolder(QStringLiteral("alice"), QStringLiteral("pixel 7")), backup + QStringLiteral("/alice/pixel 7"));
    // Neither folder is spelled this way, so byte order decides: 'A' is 0x41 and 'a' is 0x61.
    EXPECT_EQ(backupScopeFolder(QStringLiteral("ALICE"), QStringLiteral("PIXEL 7")), backup + QStringLiteral("/Alice/Pixel 7"));
    // User and device are matched separately: "bob" finds "Bob" and "PHONE" finds "phone". The
    // file itself need not exist.
    EXPECT_EQ(backupPhysicalPath(QStringLiteral("/backup/bob/PHONE/a.jpg")), backup + QStringLiteral("/Bob/phone/a.jpg"));
    EXPECT_EQ(backupScopeFolder(QStringLiteral("carol"), QStringLiteral("Tab")), backup + QStringLiteral("/carol/Tab"));
}

} // namespace
