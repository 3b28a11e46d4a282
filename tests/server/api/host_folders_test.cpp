// The host folder picker's path and name rules on real folders of a private drive.
#include "server/api/host_folders.h"

#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/temp_data_dir.h"

namespace {

// Runs the host folder functions against a private temporary drive, so the checks see real
// folders, files and links. Accepted paths come back cleaned, while refused ones come back with an
// error text that the tests compare word for word. The tests then go through parent paths, name
// rules, creation and renaming, and end with recognising the storage root through a link.
// GoogleTest builds a new fixture for each test, so folders made in one are not there for the
// next.
class HostFoldersTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return data_.root() + QLatin1Char('/') + name; }
    // Creates missing parents too, so "top/Music" works without "top", and a folder that already
    // exists is left as it is.
    QString make(const QString& name) const
    {
        QDir().mkpath(path(name));
        return path(name);
    }

    TempDataDir data_; // storage root <drive>/storage, data directory <drive>/data
};

TEST_F(HostFoldersTest, RequestedFoldersAreCheckedAndCleaned)
{
    const QString docs = make(QStringLiteral("docs"));
    ASSERT_TRUE(writeFileBytes(path(QStringLiteral("file.txt")), "x"));
    // Blank input is accepted as an empty folder, and backslashes count as slashes, so "\" becomes
    // "/". The "docs//sub/.." case passes although "sub" was never made, so the path is cleaned as
    // text before the folder is looked up. A plain file gets the same error as a missing folder.
    const struct {
        QString input;
        bool ok;
        QString result; // the folder, or the error
    } cases[] = {
        {QString(), true, QString()},
        {QStringLiteral("   "), true, QString()},
        {QStringLiteral("/"), true, QStringLiteral("/")},
        {QStringLiteral("\\"), true, QStringLiteral("/")},
        {docs + QStringLiteral("/"), true, docs},
        {docs + QStringLiteral("//sub/.."), true, docs},
        {QString(docs).replace(QLatin1Char('/'), QLatin1Char('\\')), true, docs},
        {QStringLiteral("  ") + docs + QStringLiteral("  "), true, docs},
        {QStringLiteral("docs"), false, QStringLiteral("路径无效")},
        {QStringLiteral("C:\\"), false, QStringLiteral("路径无效")},
        {QStringLiteral("\\\\server\\share"), false, QStringLiteral("路径无效")},
        {QStringLiteral("//server/share"), false, QStringLiteral("路径无效")},
        {QStringLiteral("\\\\.\\PhysicalDrive0"), false, QStringLiteral("路径无效")},
        {QStringLiteral("\\\\?\\") + docs, false, QStringLiteral("路径无效")},
        {docs + QChar(0) + QStringLiteral("x"), false, QStringLiteral("路径无效")},
        {path(QStringLiteral("file.txt")), false, QStringLiteral("目录不存在")},
        {path(QStringLiteral("missing")), false, QStringLiteral("目录不存在")},
    };
    for (const auto& c : cases) {
        // The marker proves that an accepted blank input really writes an empty folder: had the
        // call left the variable alone, "<unset>" would fail the comparison.
        QString folder = QStringLiteral("<unset>");
        QString error;
        const bool ok = validateHostFolder(c.input, &folder, &error);
        EXPECT_EQ(ok, c.ok) << c.input.toStdString();
        EXPECT_EQ(ok ? folder : error, c.result) << c.input.toStdString();
    }
}

TEST_F(HostFoldersTest, ParentsEndAtTheDriveList)
{
    EXPECT_EQ(parentFolderPath(QString()), QString());
    EXPECT_EQ(parentFolderPath(QStringLiteral("/")), QString());
    EXPECT_EQ(parentFolderPath(QStringLiteral("/srv")), QStringLiteral("/"));
    // The trailing slash goes before the last part is cut; cutting at the last slash alone would
    // give "/srv/nas" again.
    EXPECT_EQ(parentFolderPath(QStringLiteral("/srv/nas/")), QStringLiteral("/srv"));
    EXPECT_EQ(normalizeFolderPath(QStringLiteral("/srv/nas/")), QStringLiteral("/srv/nas"));
    // The root keeps its slash, since stripping it would leave the empty path.
    EXPECT_EQ(normalizeFolderPath(QStringLiteral("/")), QStringLiteral("/"));
}

TEST_F(HostFoldersTest, FolderNamesFollowTheWindowsRules)
{
    // Reserved device names count only when they match in full: "CONSOLE" merely starts with
    // "con", and "com10" is not "com1". 255 characters is the longest name accepted.
    const QString valid[] = {QStringLiteral("Photos"), QStringLiteral("a.b"), QStringLiteral("CONSOLE"),
                             QStringLiteral("com10"), QStringLiteral(".hidden"), QStringLiteral("新建 文件夹"),
                             QString(255, QLatin1Char('n'))};
    for (const QString& name : valid) {
        QString error;
        EXPECT_TRUE(validateFolderName(name, &error)) << name.toStdString();
    }
    // Reserved names match in any letter case and with extensions ignored, so "LPT9.tar.gz" is
    // refused for its "LPT9". The 256 characters are one over the limit.
    const QString invalid[] = {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("trailing "),
                               QStringLiteral("trailing."), QString(256, QLatin1Char('n')), QStringLiteral("a/b"),
                               QStringLiteral("a\\b"), QStringLiteral("a|b"), QStringLiteral("a:b"),
                               QStringLiteral("what?"), QStringLiteral("tab\there"), QStringLiteral("con"),
                               QStringLiteral("Con.txt"), QStringLiteral("cOm1"), QStringLiteral("LPT9.tar.gz"),
                               QStringLiteral("nul")};
    for (const QString& name : invalid) {
        QString error;
        EXPECT_FALSE(validateFolderName(name, &error)) << name.toStdString();
        EXPECT_EQ(error, QStringLiteral("名称无效")) << name.toStdString();
    }
}

TEST_F(HostFoldersTest, NewFoldersTakeTheNextFreeName)
{
    const QString folder = make(QStringLiteral("pick"));
    const QString expected[] = {QStringLiteral("新建文件夹"), QStringLiteral("新建文件夹 (2)"), QStringLiteral("新建文件夹 (3)")};
    // A file holding the third name pushes the folder past it.
    ASSERT_TRUE(writeFileBytes(folder + QStringLiteral("/新建文件夹 (3)"), "x"));
    // The order matters, because each pass leaves its folder behind: the first takes the plain
    // name, the second gets (2), and the third skips the file at (3) and gets (4).
    for (const QString& name : {expected[0], expected[1], QStringLiteral("新建文件夹 (4)")}) {
        QString made;
        QString error;
        ASSERT_TRUE(makeNewFolder(folder, &made, &error)) << error.toStdString();
        // The result is the bare name, whereas renameHostFolder hands back a full path.
        EXPECT_EQ(made, name);
        EXPECT_TRUE(QFileInfo(folder + QLatin1Char('/') + name).isDir());
    }
}

TEST_F(HostFoldersTest, RenamesNeverReplaceAndNeverMoveTheServiceFolders)
{
    const QString folder = make(QStringLiteral("top"));
    make(QStringLiteral("storage"));
    make(QStringLiteral("top/Music"));
    // Needs a case-sensitive file system, where "Music" and "music" are two folders.
    make(QStringLiteral("top/music"));
    make(QStringLiteral("top/empty"));
    ASSERT_TRUE(writeFileBytes(path(QStringLiteral("top/Music/song.mp3")), "song"));
    ASSERT_TRUE(writeFileBytes(path(QStringLiteral("top/notes")), "a file"));
    const struct {
        QString directory;
        const char* from;
        const char* to;
        QString error; // empty: renamed
    } cases[] = {
        // An empty folder in the way would be replaced by a plain rename.
        {folder, "Music", "empty", QStringLiteral("文件夹已存在")},
        {folder, "Music", "music", QStringLiteral("文件夹已存在")},
        {folder, "Music", "notes", QStringLiteral("文件夹已存在")},
        {folder, "missing", "other", QStringLiteral("目录不存在")},
        {folder, "notes", "other", QStringLiteral("目录不存在")},
        {data_.root(), "storage", "moved", QStringLiteral("不能重命名当前存储根目录")},
        {data_.root(), "data", "moved", QStringLiteral("不能重命名当前存储根目录")},
        {QFileInfo(data_.root()).absolutePath(), "", "moved", QStringLiteral("不能重命名当前存储根目录")},
        {folder, "Music", "Songs", QString()},
    };
    // The successful rename stands last, because the earlier rows need "Music" still in its place.
    for (const auto& c : cases) {
        // The drive's own name stands in for an empty `from`.
        const QString from = *c.from ? QLatin1String(c.from) : QFileInfo(data_.root()).fileName();
        QString created;
        QString error;
        const bool ok = renameHostFolder(c.directory, from, QLatin1String(c.to), &created, &error);
        EXPECT_EQ(ok, c.error.isEmpty()) << c.from << " -> " << c.to;
        EXPECT_EQ(error, c.error) << c.from << " -> " << c.to;
    }
    // The file moved along with its folder, and the refused renames left their targets and sources
    // standing.
    EXPECT_EQ(readFileBytes(path(QStringLiteral("top/Songs/song.mp3"))), QByteArray("song"));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("top/empty"))).isDir());
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("storage"))).isDir());

    // The same name is no rename at all.
    QString created;
    QString error;
    // The target exists here by definition, so the check for a taken name must not apply when both
    // names are equal.
    EXPECT_TRUE(renameHostFolder(folder, QStringLiteral("music"), QStringLiteral("music"), &created, &error));
    EXPECT_EQ(created, path(QStringLiteral("top/music")));
}

TEST_F(HostFoldersTest, TheStorageRootIsKnownAlsoThroughALink)
{
    const QString real = make(QStringLiteral("real"));
    // Puts the storage root one level below "real", so that a link to "real" leads to a folder
    // holding it.
    setStorageRoot(real + QStringLiteral("/nas"));
    make(QStringLiteral("real/nas"));
    ASSERT_TRUE(QFile::link(real, path(QStringLiteral("alias"))));
    EXPECT_TRUE(isStorageRootFolder(real + QStringLiteral("/nas/")));
    EXPECT_FALSE(isStorageRootFolder(real));
    // The text of the alias path is no prefix of the storage root, so only following the link
    // reveals what it holds.
    EXPECT_TRUE(holdsServiceFolders(path(QStringLiteral("alias"))));
    EXPECT_FALSE(holdsServiceFolders(make(QStringLiteral("real-sibling"))));
}

} // namespace
