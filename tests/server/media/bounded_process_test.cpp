// A decoding child is stopped when it does no work, not when the machine is slow: work done by a
// program the child started counts as the child's.
#include "server/media/bounded_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(BoundedProcess, AChildIsStalledOnlyWhenNoProcessOfItsOwnWorks)
{
    const struct {
        const char* name;
        const char* script;
        bool endsByItself;
    } cases[] = {
        // Waits on something: killed once the stall window has passed.
        {"sleeps", "sleep 60", false},
        // Waits for a program of its own that works for a few seconds (a wrapper around the decoder).
        {"waits for its own busy child", "( end=$((SECONDS + 4)); while [ $SECONDS -lt $end ]; do :; done ); true", true},
        // Works itself.
        {"busy", "end=$((SECONDS + 4)); while [ $SECONDS -lt $end ]; do :; done", true},
    };
    constexpr int kStallMs = 1500;
    for (const auto& c : cases) {
        BoundedProcess process(60, 0);
        process.setProgram(QStringLiteral("/bin/bash"));
        process.setArguments({QStringLiteral("-c"), QString::fromLatin1(c.script)});
        QElapsedTimer clock;
        clock.start();
        process.start();
        ASSERT_TRUE(process.waitForStarted(10000)) << c.name;
        EXPECT_EQ(process.waitForEnd(kStallMs), c.endsByItself) << c.name;
        EXPECT_EQ(process.stalled(), !c.endsByItself) << c.name;
        if (!c.endsByItself)
            EXPECT_LT(clock.elapsed(), 30000) << c.name;
    }
}

// A stalled child is ended with what it started: a program left behind would run on outside the
// child's limits.
TEST(BoundedProcess, AStalledChildIsEndedWithTheProgramsItStarted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("started.pid"));
    BoundedProcess process(60, 0);
    process.setProgram(QStringLiteral("/bin/bash"));
    process.setArguments({QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $! > '%1'; wait").arg(pidFile)});
    process.start();
    ASSERT_TRUE(process.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile(pidFile).size() > 0; }, 10000));
    EXPECT_FALSE(process.waitForEnd(1500));
    EXPECT_TRUE(process.stalled());
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 started = file.readAll().trimmed().toLongLong();
    ASSERT_GT(started, 0);
    // Gone, or a zombie its new parent has yet to reap.
    const auto ended = [started] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(started));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
    };
    EXPECT_TRUE(QTest::qWaitFor(ended, 10000)) << "the program the child started still runs";
}

} // namespace
