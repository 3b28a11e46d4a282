// A start over a thumbnail cache of 20,000 files, as the real kova-service: it answers before the
// cache is pruned, and the prune, run after it in the background a step at a time (paused here
// between steps, so the order shows), still brings the cache within its 2 GiB.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "support/qt_gtest_print.h"
#include "support/service_process.h"
#include "support/temp_system_drive.h"

namespace {

constexpr int kFiles = 20000;
constexpr qint64 kFileBytes = 131072; // 20,000 of them: 2.5 GiB, half a GiB over the limit
constexpr qint64 kLimit = 2147483648LL;

// A sparse file of `bytes`, last modified `ageSeconds` ago.
bool makeAgedFile(const QByteArray& path, qint64 bytes, int ageSeconds)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const time_t when = ::time(nullptr) - ageSeconds;
    const timespec times[2] = {{when, 0}, {when, 0}};
    const bool made = ::ftruncate(fd, bytes) == 0 && ::futimens(fd, times) == 0;
    ::close(fd);
    return made;
}

QString thumbName(int i) { return QStringLiteral("%1.jpg").arg(i, 64, 10, QLatin1Char('0')); }

qint64 cachedBytes(const QString& folder)
{
    qint64 total = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files))
        total += file.size();
    return total;
}

TEST(StartWithLargeCache, AnswersBeforeTheThumbnailCacheIsPruned)
{
    TempSystemDrive drive;
    const QString data = QString::fromStdString(drive.path()) + QStringLiteral("/data");
    const QString thumbs = data + QStringLiteral("/cache/thumbs");
    ASSERT_TRUE(QDir().mkpath(thumbs));
    // File i is i seconds younger than the oldest: the oldest ones go first.
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(makeAgedFile(QFile::encodeName(thumbs + QLatin1Char('/') + thumbName(i)), kFileBytes, 100000 - i)) << i;

    qputenv("KOVA_CACHE_PRUNE_STEP_MS", "200");
    ServiceProcess service;
    QElapsedTimer clock;
    clock.start();
    const bool started = service.start(data);
    const qint64 firstAnswerMs = clock.elapsed();
    qunsetenv("KOVA_CACHE_PRUNE_STEP_MS");
    ASSERT_TRUE(started) << service.output().toStdString();
    std::cout << "first answer " << firstAnswerMs << " ms after the launch, over " << kFiles << " cached thumbnails"
              << std::endl;
    EXPECT_TRUE(QFile::exists(thumbs + QLatin1Char('/') + thumbName(0)))
        << "the start waited for the cache to be pruned";

    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(thumbs + QLatin1Char('/') + thumbName(0)); }, 120000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return cachedBytes(thumbs) <= kLimit; }, 60000)) << cachedBytes(thumbs);
    EXPECT_GT(cachedBytes(thumbs), kLimit - kFileBytes) << "no more than needed goes";
    EXPECT_TRUE(QFile::exists(thumbs + QLatin1Char('/') + thumbName(kFiles - 1)));
    EXPECT_TRUE(service.running());
}

} // namespace
