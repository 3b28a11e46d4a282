// The data directory lock that keeps a second core off a directory another one serves.
#include "common/data_dir_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// An unopenable file reads as empty, so a missing lock file shows up as a failed comparison with
// the expected pid.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncate replaces the whole file, so only the last pid and address count. A failed ASSERT here
// returns from this helper alone: the failure is recorded, but the calling test carries on.
void writeRuntime(const QString& dir, qint64 pid, const QString& url)
{
    QFile file(dir + QStringLiteral("/runtime.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject{{QStringLiteral("pid"), pid}, {QStringLiteral("url"), url}}).toJson());
}

// Signal 0 delivers nothing and only asks whether the process exists and may be signalled.
bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

} // namespace

TEST(DataDirLock, AHeldDirectoryNamesItsHolderAndRefusesAnotherWithoutWriting)
{
    QTemporaryDir dir;
    const QString data = dir.path();
    const qint64 self = qint64(::getpid());
    // Both checks must come before the first acquire, which creates the lock file.
    EXPECT_FALSE(dataDirHeld(data)) << "no lock file yet";
    EXPECT_FALSE(QFile::exists(dataDirLockPath(data))) << "a probe creates nothing";

    // Stays held until release() below, so each case runs against a live holder in this same
    // process. The second lock must still be refused, so the lock cannot belong to the process as
    // a whole.
    DataDirLock first;
    ASSERT_EQ(first.acquire(data), DataDirLock::Result::Taken);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(readAll(dataDirLockPath(data)).trimmed(), QByteArray::number(self));

    struct Case {
        const char* what;
        qint64 runtimePid; // 0: no runtime.json
        QString expectedAddress;
    };
    // The pid in the lock file decides who the holder is; runtime.json only adds the address, and
    // only when its pid is the same. With self = 500, a file naming 100500 yields pid 500 and an
    // empty address.
    const Case cases[] = {
        {"still starting: no runtime file", 0, QString()},
        {"a runtime file of a core that is gone", self + 100000, QString()},
        {"the holder's runtime file", self, QStringLiteral("https://127.0.0.1:7000")},
    };
    for (const Case& c : cases) {
        // Clears what the previous case wrote, so that a case with pid 0 really has no runtime
        // file.
        QFile::remove(data + QStringLiteral("/runtime.json"));
        if (c.runtimePid)
            writeRuntime(data, c.runtimePid, QStringLiteral("https://127.0.0.1:7000"));
        DataDirHolder probed;
        EXPECT_TRUE(dataDirHeld(data, &probed)) << c.what;
        EXPECT_EQ(probed.pid, self) << c.what;
        EXPECT_EQ(probed.address, c.expectedAddress) << c.what;

        // The timestamp is needed besides the content: both locks live in one process, so a
        // refused acquire that rewrote the file would leave the same number there.
        const QDateTime before = QFileInfo(dataDirLockPath(data)).lastModified();
        DataDirLock second;
        DataDirHolder holder;
        EXPECT_EQ(second.acquire(data, &holder), DataDirLock::Result::HeldByAnother) << c.what;
        EXPECT_FALSE(second.held());
        EXPECT_EQ(holder.pid, self) << c.what;
        EXPECT_EQ(holder.address, c.expectedAddress) << c.what;
        EXPECT_EQ(QFileInfo(dataDirLockPath(data)).lastModified(), before) << c.what;
        EXPECT_EQ(readAll(dataDirLockPath(data)).trimmed(), QByteArray::number(self)) << c.what;
    }

    const QString line = coreAlreadyRunsText(data, DataDirHolder{self, QStringLiteral("https://127.0.0.1:7000")});
    EXPECT_EQ(line, QStringLiteral("Another KOVA core (process %1, https://127.0.0.1:7000) already runs on the data "
                                   "directory %2; this one does not start")
                        .arg(self)
                        .arg(data));
    // A default holder has pid 0 and no address, and the text puts words in place of each.
    EXPECT_EQ(coreAlreadyRunsText(data, DataDirHolder()),
              QStringLiteral("Another KOVA core (process id not known, still starting) already runs on the data "
                             "directory %1; this one does not start")
                  .arg(data));

    first.release();
    EXPECT_FALSE(dataDirHeld(data));
    DataDirLock again;
    EXPECT_EQ(again.acquire(data), DataDirLock::Result::Taken) << "the file stays and is taken again";
}

TEST(DataDirLock, AProbeOfAMomentDoesNotKeepAStartingCoreOut)
{
    QTemporaryDir dir;
    const QString path = dataDirLockPath(dir.path());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0); // what dataDirHeld holds while it looks
    // Closing the only descriptor drops the shared lock after about 100 ms. Meanwhile acquire
    // meets a lock that conflicts with its own and has to outlast it instead of answering
    // HeldByAnother at once.
    std::thread prober([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(fd);
    });
    DataDirLock lock;
    EXPECT_EQ(lock.acquire(dir.path()), DataDirLock::Result::Taken);
    // Must be reached on each path, since destroying a joinable std::thread ends the program; that
    // is why the check above is an EXPECT and not an ASSERT.
    prober.join();
}

TEST(DataDirLock, AMissingDirectoryIsUnavailable)
{
    QTemporaryDir dir;
    DataDirLock lock;
    DataDirHolder holder;
    // acquire does not create the directory. No holder was found either, so the pid stays 0.
    EXPECT_EQ(lock.acquire(dir.path() + QStringLiteral("/missing"), &holder), DataDirLock::Result::Unavailable);
    EXPECT_EQ(holder.pid, 0);
}

// Run as a program of its own by the next test: takes the lock, leaves a child running and waits.
TEST(DataDirLockHolder, HoldsUntilKilled)
{
    const QByteArray dir = qgetenv("KOVA_TEST_LOCK_HOLDER_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "only as the holder process of KilledHolderFreesTheDirectory";
    DataDirLock lock;
    ASSERT_EQ(lock.acquire(QString::fromLocal8Bit(dir)), DataDirLock::Result::Taken);
    // Started after the lock is taken, so a descriptor that passed to children would keep the lock
    // alive in this one.
    qint64 child = 0;
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &child));
    // The parent test parses this line, newline included. Standard output is a pipe there and so
    // fully buffered; without the flush the text would stay in this process, which never returns
    // from the loop.
    std::printf("child %lld\n", static_cast<long long>(child));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

TEST(DataDirLock, AKilledHolderFreesTheDirectoryEvenWithItsChildStillRunning)
{
    QTemporaryDir dir;
    QProcess holder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KOVA_TEST_LOCK_HOLDER_DIR"), dir.path());
    holder.setProcessEnvironment(environment);
    // Starts this same test binary again, limited to the holder test; the environment variable is
    // what stops that test from skipping itself.
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=DataDirLockHolder.HoldsUntilKilled")});
    ASSERT_TRUE(holder.waitForStarted());
    QByteArray output;
    // The test framework prints lines of its own first, so the wait looks for the marker and a
    // finished line. It also ends when the holder exits early, which the check on the marker then
    // reports with the output.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            output += holder.readAllStandardOutput();
            return (output.contains("child ") && output.endsWith('\n')) || holder.state() == QProcess::NotRunning;
        },
        20000));
    const int at = output.indexOf("child ");
    ASSERT_GE(at, 0) << output.toStdString();
    // Skips the 6 characters of "child " and reads to the line's end: "child 4321\n" gives 4321.
    const qint64 child = output.mid(at + 6).split('\n').first().trimmed().toLongLong();
    ASSERT_GT(child, 0);

    DataDirHolder seen;
    ASSERT_TRUE(dataDirHeld(dir.path(), &seen));
    EXPECT_EQ(seen.pid, holder.processId());

    ::kill(pid_t(holder.processId()), SIGKILL);
    // Once the holder is reaped its descriptors are closed, so the probe below cannot run ahead of
    // the kernel.
    ASSERT_TRUE(holder.waitForFinished(10000));
    // Without a living child the next check would prove nothing about inheritance.
    EXPECT_TRUE(alive(child)) << "the child outlives its parent";
    EXPECT_FALSE(dataDirHeld(dir.path())) << "the child did not inherit the lock";
    DataDirLock next;
    EXPECT_EQ(next.acquire(dir.path()), DataDirLock::Result::Taken);
    ::kill(pid_t(child), SIGKILL);
}
