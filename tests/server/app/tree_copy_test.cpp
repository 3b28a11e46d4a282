#include "server/app/tree_copy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_bytes.h"
#include "support/small_tmpfs.h"
#include "support/temp_system_drive.h"

namespace {

constexpr uid_t kNobody = 65534;

class TreeCopyTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return root_ + QLatin1Char('/') + name; }
    QString source() const { return path(QStringLiteral("old")); }
    QString target() const { return path(QStringLiteral("new")); }
    void put(const QString& name, const QByteArray& bytes) { ASSERT_TRUE(writeFileBytes(source() + QLatin1Char('/') + name, bytes)); }

    TempSystemDrive drive_;
    QString root_ = QString::fromStdString(drive_.path());
};

TEST(IsSameOrInside, ComparesCleanedPathsExactly)
{
    const struct {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"/srv/nas", "/srv/nas", true},
        {"/srv/nas/", "/srv/nas", true},
        {"/srv/nas", "/srv/nas/sub", true},
        {"/srv/nas", "/srv/nas/x/../sub", true},
        {"/srv/nas/sub", "/srv/nas", false},
        {"/srv/nas", "/srv/nas2", false},     // a sibling sharing the prefix
        {"/srv/nas", "/srv/nas-old/x", false},
        {"/srv/nas", "/srv/Nas", false},      // letter case makes another folder here
        {"/srv/nas", "/srv/NAS/sub", false},
        {"/", "/srv", true},
        {"", "/srv", false},
        {"/srv", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSameOrInside(QLatin1String(c.a), QLatin1String(c.b)), c.expected) << c.a << " / " << c.b;
}

TEST_F(TreeCopyTest, CopiesHiddenEntriesNestedFoldersAndKeepsModeAndTime)
{
    put(QStringLiteral(".hidden"), "dot");
    put(QStringLiteral("a/b/c.txt"), "deep");
    put(QStringLiteral(".config/x"), "inside a hidden folder");
    ASSERT_TRUE(QDir().mkpath(source() + QStringLiteral("/empty")));
    const QString script = source() + QStringLiteral("/run.sh");
    put(QStringLiteral("run.sh"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0751), 0);
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1500000000);
    {
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }

    qint64 files = 0;
    QString error;
    ASSERT_TRUE(copyTree(source(), target(), &files, &error)) << error.toStdString();
    EXPECT_EQ(files, 4);
    EXPECT_EQ(readFileBytes(target() + QStringLiteral("/.hidden")), QByteArray("dot"));
    EXPECT_EQ(readFileBytes(target() + QStringLiteral("/a/b/c.txt")), QByteArray("deep"));
    EXPECT_EQ(readFileBytes(target() + QStringLiteral("/.config/x")), QByteArray("inside a hidden folder"));
    EXPECT_TRUE(QFileInfo(target() + QStringLiteral("/empty")).isDir());
    struct stat copied;
    ASSERT_EQ(::stat(QFile::encodeName(target() + QStringLiteral("/run.sh")).constData(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0751u);
    EXPECT_EQ(QFileInfo(target() + QStringLiteral("/run.sh")).lastModified(), old);
    // A copy, not a move.
    EXPECT_EQ(readFileBytes(source() + QStringLiteral("/a/b/c.txt")), QByteArray("deep"));
}

TEST_F(TreeCopyTest, LinksAreRecreatedNeverFollowed)
{
    const QString outside = path(QStringLiteral("outside"));
    ASSERT_TRUE(writeFileBytes(outside + QStringLiteral("/secret.txt"), "not part of the tree"));
    put(QStringLiteral("docs/a.txt"), "a");
    ASSERT_TRUE(QFile::link(QStringLiteral("docs/a.txt"), source() + QStringLiteral("/inside-link")));
    ASSERT_TRUE(QFile::link(outside, source() + QStringLiteral("/outside-link")));
    ASSERT_TRUE(QFile::link(source() + QStringLiteral("/gone"), source() + QStringLiteral("/dangling")));

    qint64 files = 0;
    QString error;
    ASSERT_TRUE(copyTree(source(), target(), &files, &error)) << error.toStdString();
    EXPECT_EQ(files, 4);
    EXPECT_EQ(QFile::symLinkTarget(target() + QStringLiteral("/inside-link")), target() + QStringLiteral("/docs/a.txt"));
    EXPECT_EQ(QFileInfo(target() + QStringLiteral("/outside-link")).symLinkTarget(), outside);
    EXPECT_TRUE(QFileInfo(target() + QStringLiteral("/dangling")).isSymLink());
    // Nothing of what a link points to outside the tree came along.
    EXPECT_FALSE(QFileInfo::exists(target() + QStringLiteral("/secret.txt")));
    EXPECT_EQ(QDir(outside).entryList(QDir::Files), QStringList{QStringLiteral("secret.txt")});
}

TEST_F(TreeCopyTest, ReplacesFilesInTheTargetSkipsPipesAndAcceptsAMissingSource)
{
    put(QStringLiteral("same.txt"), "new content");
    ASSERT_TRUE(writeFileBytes(target() + QStringLiteral("/same.txt"), "an older and longer content"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(source() + QStringLiteral("/pipe")).constData(), 0600), 0);

    qint64 files = 0;
    QString error;
    ASSERT_TRUE(copyTree(source(), target(), &files, &error)) << error.toStdString();
    EXPECT_EQ(files, 1);
    EXPECT_EQ(readFileBytes(target() + QStringLiteral("/same.txt")), QByteArray("new content"));
    EXPECT_FALSE(QFileInfo::exists(target() + QStringLiteral("/pipe")));

    files = 0;
    EXPECT_TRUE(copyTree(path(QStringLiteral("missing")), path(QStringLiteral("elsewhere")), &files, &error));
    EXPECT_EQ(files, 0);
}

// Members keep deleting while a move copies: an entry gone before its turn, or between its
// look and its copy, is simply not copied, and the copy goes on.
TEST_F(TreeCopyTest, EntriesDeletedDuringTheCopyAreLeftOut)
{
    put(QStringLiteral("keep.txt"), "kept");
    const QStringList names = {QStringLiteral("file"), QStringLiteral("folder"), QStringLiteral("link")};
    for (const QString& when : {QStringLiteral("before"), QStringLiteral("during")}) {
        put(when + QStringLiteral("-file"), "deleted");
        put(when + QStringLiteral("-folder/inner/a.txt"), "deleted with its folder");
        ASSERT_TRUE(QFile::link(QStringLiteral("keep.txt"), source() + QLatin1Char('/') + when + QStringLiteral("-link")));
    }
    const auto remove = [this](const QString& name) {
        const QString entry = source() + QLatin1Char('/') + name;
        if (!QFile::remove(entry))
            QDir(entry).removeRecursively();
    };
    TreeCopyOptions options;
    // Asked before each entry: the listing already holds the "before" entries.
    bool deleted = false;
    options.cancelled = [&] {
        if (!deleted)
            for (const QString& name : names)
                remove(QStringLiteral("before-") + name);
        deleted = true;
        return false;
    };
    // Asked after an entry was looked at, just before it is copied.
    options.leaveOut = [&](const QString& path) {
        const QString name = QFileInfo(path).fileName();
        if (name.startsWith(QLatin1String("during-")))
            remove(name);
        return false;
    };
    QStringList made;
    options.made = &made;
    qint64 files = 0;
    QString error;
    ASSERT_TRUE(copyTree(source(), target(), &files, &error, options)) << error.toStdString();
    EXPECT_EQ(files, 1);
    EXPECT_EQ(QDir(target()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("keep.txt")});
    EXPECT_EQ(made, QStringList{target() + QStringLiteral("/keep.txt")});
}

TEST_F(TreeCopyTest, AFolderWhereAFileMustGoOrAnUncreatableTargetFails)
{
    put(QStringLiteral("clash"), "file");
    ASSERT_TRUE(QDir().mkpath(target() + QStringLiteral("/clash")));
    QString error;
    EXPECT_FALSE(copyTree(source(), target(), nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("写入失败: %1/clash").arg(target()));

    ASSERT_TRUE(writeFileBytes(path(QStringLiteral("plain-file")), "x"));
    EXPECT_FALSE(copyTree(source(), path(QStringLiteral("plain-file/sub")), nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("无法创建目标目录: %1/plain-file/sub").arg(root_));

    QDir(target()).removeRecursively();
    put(QStringLiteral("dir/f"), "x");
    ASSERT_TRUE(writeFileBytes(target() + QStringLiteral("/dir"), "a file where a folder goes"));
    EXPECT_FALSE(copyTree(source(), target(), nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("创建子目录失败: %1/dir").arg(target()));
}

// A full disk takes fewer bytes than were read: the copy fails and leaves no shortened file.
TEST_F(TreeCopyTest, AShortWriteOnAFullDiskFailsTheCopy)
{
    SmallTmpfs disk(target());
    ASSERT_TRUE(disk.mounted());
    put(QStringLiteral("big.bin"), QByteArray(2 * 1024 * 1024, 'x'));
    QString error;
    EXPECT_FALSE(copyTree(source(), target(), nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("new_root_full"));
    EXPECT_FALSE(QFileInfo::exists(target() + QStringLiteral("/big.bin")));
}

// The service may run without the right to read every file in the old tree.
TEST_F(TreeCopyTest, AFileTheCopierCannotReadFailsTheCopyByName)
{
    put(QStringLiteral("readable.txt"), "fine");
    put(QStringLiteral("locked/private.txt"), "root only");
    const QString locked = source() + QStringLiteral("/locked/private.txt");
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0600), 0);
    // The unprivileged copier owns the tree except that one file, and may enter the drive.
    ASSERT_EQ(::chmod(QFile::encodeName(root_).constData(), 0755), 0);
    for (const QString& entry : {source(), source() + QStringLiteral("/locked"), source() + QStringLiteral("/readable.txt")})
        ASSERT_EQ(::chown(QFile::encodeName(entry).constData(), kNobody, kNobody), 0);
    ASSERT_TRUE(QDir().mkpath(target()));
    ASSERT_EQ(::chown(QFile::encodeName(target()).constData(), kNobody, kNobody), 0);

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
            || ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(3);
        QString error;
        const bool ok = copyTree(source(), target(), nullptr, &error);
        const QByteArray text = error.toUtf8();
        if (::write(channel[1], text.constData(), size_t(text.size())) < 0)
            ::_exit(4);
        ::_exit(ok ? 0 : 1);
    }
    ::close(channel[1]);
    QByteArray reported;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, int(n));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(QString::fromUtf8(reported), QStringLiteral("读取失败: %1").arg(locked));
    EXPECT_FALSE(QFileInfo::exists(target() + QStringLiteral("/locked/private.txt")));
}

} // namespace
