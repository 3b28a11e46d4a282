#include "common/atomic_file.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/app_test_support.h"

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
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
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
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
    for (int delayUs : {0, 200, 1000, 3000, 8000, 20000}) {
        ASSERT_TRUE(writeFileAtomic(target, oldContent));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            writeFileAtomic(target, newContent);
            ::_exit(0);
        }
        ::usleep(useconds_t(delayUs));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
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
    EXPECT_TRUE(keepAsideBadFile(file, QStringLiteral("gone")).isEmpty());
}
