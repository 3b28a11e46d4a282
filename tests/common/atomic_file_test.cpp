/*
 * Puts file saving through real failures and compares the bytes left on disk. A lowered file-size
 * limit, a plain file standing where a folder is needed, a killed child process and a full 64k
 * tmpfs make the writes fail for real. Most failure tests first save known content, then provoke
 * the failure, then read the file back, and several also list the folder so that a forgotten
 * temporary shows. The disk-full tests depend on order: settle the files, fill the disk, free an
 * exact number of bytes, save again.
 */
#include "common/atomic_file.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/app_test_support.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    // Hidden names are listed too, or a leftover beginning with a dot would go unseen. The default
    // order is by name, which the list comparisons below rely on.
    QStringList entries(const QString& folder) const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    QTemporaryDir dir_;
};

// Lowers the file-size limit of this process for one scope, so writes beyond it fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // an error the code under test can report.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit goes down. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit goes back before the handler does, so the default, deadly action never meets the
    // lowered limit.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

} // namespace

TEST_F(AtomicFileTest, CreatesMissingFoldersAndReplacesWholeContent)
{
    const QString target = path(QStringLiteral("a/b/c/state.json"));
    QString error;
    ASSERT_TRUE(writeFileAtomic(target, "first version, rather long", &error)) << error.toStdString();
    EXPECT_EQ(readFileBytes(target), QByteArray("first version, rather long"));
    // The second content is shorter on purpose: written over the first without truncating, it
    // would read "secondversion, rather long".
    ASSERT_TRUE(writeFileAtomic(target, "second"));
    EXPECT_EQ(readFileBytes(target), QByteArray("second"));
    EXPECT_EQ(entries(path(QStringLiteral("a/b/c"))), QStringList{QStringLiteral("state.json")});
}

TEST_F(AtomicFileTest, FailedWriteLeavesTheOldContentAndNoTemporaryFile)
{
    const QString target = path(QStringLiteral("state.json"));
    ASSERT_TRUE(writeFileAtomic(target, "old content"));
    QString error;
    bool ok = true;
    {
        // The 1048576 bytes are 256 times the limit, so the write breaks off partway. The block
        // ends before the checks, since the limit holds for the whole process, a test log sent to
        // a file included.
        FileSizeLimit limit(4096);
        ok = writeFileAtomic(target, QByteArray(1 << 20, 'x'), &error);
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(readFileBytes(target), QByteArray("old content"));
    EXPECT_EQ(entries(dir_.path()), QStringList{QStringLiteral("state.json")});
}

TEST_F(AtomicFileTest, FailedOpenReportsAnError)
{
    ASSERT_TRUE(writeFileBytes(path(QStringLiteral("plain")), "a file"));
    QString error;
    // A plain file cannot be a parent folder, so this fails even for root, whom missing
    // permissions would not stop.
    EXPECT_FALSE(writeFileAtomic(path(QStringLiteral("plain/state.json")), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(writeFileAtomic(path(QStringLiteral("plain/state.json")), "x", nullptr));
}

// A writer killed at any moment leaves either the old or the whole new file.
TEST_F(AtomicFileTest, KilledWriterNeverLeavesAHalfWrittenTarget)
{
    const QString target = path(QStringLiteral("big.bin"));
    const QByteArray oldContent = "old";
    const QByteArray newContent(16 << 20, 'n');
    // The delays spread the kill from before the child has probably begun to long after. The check
    // accepts either whole content, so the timing cannot make the test fail by itself.
    for (int delayUs : {0, 200, 1000, 3000, 8000, 20000}) {
        // An earlier round may have finished its write, so each starts from the old content again.
        ASSERT_TRUE(writeFileAtomic(target, oldContent));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so it neither runs on into the test's checks nor runs
        // the exit handlers inherited from the parent.
        if (child == 0) {
            writeFileAtomic(target, newContent);
            ::_exit(0);
        }
        ::usleep(useconds_t(delayUs));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped by now, so nothing is still writing while the file is read.
        const QByteArray now = readFileBytes(target);
        EXPECT_TRUE(now == oldContent || now == newContent) << "size " << now.size() << " after " << delayUs << " us";
    }
}

TEST_F(AtomicFileTest, KeepAsideMovesTheFileAndLogsAnError)
{
    DataDirFixture data;
    const QString file = data.path(QStringLiteral("users.json"));
    ASSERT_TRUE(writeFileBytes(file, "{broken"));
    const QString aside = keepAsideBadFile(file, QStringLiteral("parse error"));
    ASSERT_FALSE(aside.isEmpty());
    EXPECT_TRUE(aside.startsWith(file + QStringLiteral(".bad-")));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(readFileBytes(aside), QByteArray("{broken"));
    EXPECT_TRUE(data.log().contains(QStringLiteral("[ERROR] Cannot read %1 (parse error); kept aside as %2").arg(file, aside)));
    // The first call moved the file away, so there is nothing to keep aside and the name comes
    // back empty.
    EXPECT_TRUE(keepAsideBadFile(file, QStringLiteral("gone")).isEmpty());
}

// A verified save brings the previous copy up to date as a file of its own; bytes that are no
// JSON are saved but never become the copy; a failed save (a full disk) touches neither file.
TEST_F(AtomicFileTest, ThePreviousCopyFollowsOnlyVerifiedSaves)
{
    SmallTmpfs disk(path(QStringLiteral("disk")), QStringLiteral("64k"));
    ASSERT_TRUE(disk.mounted());
    const QString target = disk.folder() + QStringLiteral("/users.json");
    const QString previous = previousCopyPath(target);
    ASSERT_TRUE(saveWithPreviousCopy(target, "[1]"));
    ASSERT_TRUE(saveWithPreviousCopy(target, "[1, 2]"));
    // The copy holds the newest verified save, not the one before it.
    EXPECT_EQ(readFileBytes(previous), QByteArray("[1, 2]"));
    // Qt gives each class of user a hex digit. The mask drops the owner's digit, and 0x0600 is
    // read (4) plus write (2) for the current user, with nothing for group and others.
    EXPECT_EQ(QFileInfo(previous).permissions() & 0x0777, QFileDevice::Permissions(0x0600));
    {
        // Appending changes the file in place, so a copy that was merely a hard link to it would
        // show the garbage as well.
        QFile damage(target);
        ASSERT_TRUE(damage.open(QIODevice::Append));
        damage.write("garbage");
    }
    EXPECT_EQ(readFileBytes(previous), QByteArray("[1, 2]")) << "damage to the file never reaches the copy";

    {
        LogCapture log;
        ASSERT_TRUE(saveWithPreviousCopy(target, "[1, 2"));
        EXPECT_EQ(readFileBytes(target), QByteArray("[1, 2"));
        EXPECT_EQ(readFileBytes(previous), QByteArray("[1, 2]"));
        EXPECT_TRUE(log.text().contains(QStringLiteral("[WARN] %1 was saved with no whole JSON").arg(target)));
    }
    // Brings file and copy back to the same content, so the checks after the full disk have one
    // known state to compare with.
    ASSERT_TRUE(saveWithPreviousCopy(target, "[3]"));
    ASSERT_TRUE(disk.fill());
    QString error;
    // Leading spaces are valid JSON, so only the lack of space can make this save fail.
    EXPECT_FALSE(saveWithPreviousCopy(target, QByteArray(8192, ' ') + "[4]", &error));
    EXPECT_EQ(error, QStringLiteral("No space left on device"));
    EXPECT_EQ(readFileBytes(target), QByteArray("[3]"));
    EXPECT_EQ(readFileBytes(previous), QByteArray("[3]"));
    EXPECT_EQ(entries(disk.folder()), (QStringList{QStringLiteral(".filler"), QStringLiteral("users.json"),
                                                   QStringLiteral("users.json.prev")}));
    // Room for the file alone: a save whose copy could not follow would be rolled back by a later
    // restore, so it is no save; both stay as they were and nothing is left behind.
    {
        QFile filler(disk.fillerPath());
        ASSERT_TRUE(filler.resize(filler.size() - 8192));
        // The text is 5003 bytes, which takes two pages of 4096. The 8192 bytes just freed hold
        // the new file and leave nothing for its copy.
        const QByteArray twoPages = "[" + QByteArray(5000, ' ') + "4]";
        EXPECT_FALSE(saveWithPreviousCopy(target, twoPages, &error));
        EXPECT_EQ(error, QStringLiteral("No space left on device"));
        EXPECT_EQ(readFileBytes(target), QByteArray("[3]"));
        EXPECT_EQ(readFileBytes(previous), QByteArray("[3]"));
        EXPECT_EQ(entries(disk.folder()), (QStringList{QStringLiteral(".filler"), QStringLiteral("users.json"),
                                                       QStringLiteral("users.json.prev")}));
    }
    ASSERT_TRUE(disk.release());
    // A save after the failed ones works as usual once there is space.
    ASSERT_TRUE(saveWithPreviousCopy(target, "[5]"));
    EXPECT_EQ(readFileBytes(previous), QByteArray("[5]"));
}

// Files changed together: all of them with their copies, or none.
TEST_F(AtomicFileTest, ABatchReplacesEveryFileOrNone)
{
    SmallTmpfs disk(path(QStringLiteral("disk")), QStringLiteral("64k"));
    ASSERT_TRUE(disk.mounted());
    const QString groups = disk.folder() + QStringLiteral("/groups.json");
    const QString users = disk.folder() + QStringLiteral("/users.json");
    ASSERT_TRUE(saveWithPreviousCopy(groups, "[\"club\"]"));
    ASSERT_TRUE(saveWithPreviousCopy(users, "[\"carol in club\"]"));
    // Listed before the filler exists, so it holds just the two files and their copies.
    const QStringList settled = entries(disk.folder());
    ASSERT_TRUE(disk.fill());
    {
        // Room for the first file and its copy, not for the second.
        QFile filler(disk.fillerPath());
        // Each of these short files takes a whole page, so 8192 bytes are used up by the new
        // groups file and its copy.
        ASSERT_TRUE(filler.resize(filler.size() - 8192));
        // The batch lives in this block only: leaving it without a commit drops what was staged
        // for groups, before the checks below.
        StateFileBatch batch;
        QString error;
        ASSERT_TRUE(batch.stage(groups, "[\"club2\"]", &error)) << error.toStdString();
        EXPECT_FALSE(batch.stage(users, "[\"carol in club2\"]", &error));
        EXPECT_EQ(error, QStringLiteral("No space left on device"));
    }
    // Staging groups succeeded, yet it must keep its old content because users failed.
    for (const QString& file : {groups, previousCopyPath(groups)})
        EXPECT_EQ(readFileBytes(file), QByteArray("[\"club\"]")) << file.toStdString();
    for (const QString& file : {users, previousCopyPath(users)})
        EXPECT_EQ(readFileBytes(file), QByteArray("[\"carol in club\"]")) << file.toStdString();
    QStringList withFiller = settled;
    withFiller.prepend(QStringLiteral(".filler"));
    EXPECT_EQ(entries(disk.folder()), withFiller) << "a dropped batch leaves no temporary";

    ASSERT_TRUE(disk.release());
    StateFileBatch batch;
    ASSERT_TRUE(batch.stage(groups, "[\"club2\"]"));
    ASSERT_TRUE(batch.stage(users, "[\"carol in club2\"]"));
    EXPECT_EQ(readFileBytes(users), QByteArray("[\"carol in club\"]")) << "nothing takes its place before the commit";
    ASSERT_TRUE(batch.commit());
    for (const QString& file : {groups, previousCopyPath(groups)})
        EXPECT_EQ(readFileBytes(file), QByteArray("[\"club2\"]")) << file.toStdString();
    for (const QString& file : {users, previousCopyPath(users)})
        EXPECT_EQ(readFileBytes(file), QByteArray("[\"carol in club2\"]")) << file.toStdString();
    EXPECT_EQ(entries(disk.folder()), settled);
}

TEST_F(AtomicFileTest, WriteTemporariesAreKnownByName)
{
    // The names the writes make, the previous copy's included, and nothing else.
    ASSERT_TRUE(saveWithPreviousCopy(path(QStringLiteral("users.json")), "[]"));
    // The suffix must be exactly 16 lowercase hex digits after a file name: uppercase, 15 or 17
    // digits, and a bare suffix with no name before it are all turned down.
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {"users.json.tmp-0123456789abcdef", true},
        {"users.json.prev.tmp-00000000000000ff", true},
        {"users.json", false},
        {"users.json.prev", false},
        {"users.json.tmp-0123456789ABCDEF", false},
        {"users.json.tmp-0123456789abcde", false},
        {"users.json.tmp-0123456789abcdef0", false},
        {".tmp-0123456789abcdef", false},
        {"notes.tmp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWriteTemporaryName(QLatin1String(c.name)), c.temporary) << c.name;
}

TEST_F(AtomicFileTest, ASaveFailureTellsItselfFromARefusal)
{
    // Only the last part of the path appears in the text, not the folder.
    const QString text = saveFailureText(QStringLiteral("/data/users.json"), QStringLiteral("No space left on device"));
    EXPECT_EQ(text, QStringLiteral("Cannot save users.json: No space left on device"));
    EXPECT_TRUE(isSaveFailure(text));
    // This text says that the user already exists, a refusal rather than a failed save.
    EXPECT_FALSE(isSaveFailure(QStringLiteral("用户已存在")));
}
