// The watchdog with its real timings (first look after 8 s, ticks every 15 s, 45 s of
// grace after its start and after every restart) against a stand-in core.
#include "tools/repair/repair_layout.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

QString watchdogLog(const RepairLayout& layout)
{
    QFile file(QString::fromStdString(layout.drive()) + QStringLiteral("/ProgramData/KOVA/logs/lumo-watchdog.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

int corePid()
{
    return platform::service_record::liveProcessId(RepairLayout::service("KOVA"));
}

TEST(Watchdog, RestartsACrashedOrHungCoreAndLeavesACleanStop)
{
    RepairLayout layout;
    ASSERT_EQ(layout.run({QStringLiteral("--repair")}).exitCode, 0);
    ASSERT_EQ(layout.run({QStringLiteral("--install")}).exitCode, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return watchdogLog(layout).contains(QStringLiteral("LUMO watchdog running")); },
                                20000));

    // A crash: the manager records 1067, the next tick restarts the core, which now hangs.
    layout.setCoreMode("hang");
    const int crashed = corePid();
    ASSERT_GT(crashed, 0);
    ::kill(crashed, SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return layout.coreStarts() == 2 && corePid() > 0; }, 40000))
        << watchdogLog(layout).toStdString();
    EXPECT_TRUE(watchdogLog(layout).contains(QStringLiteral("Watchdog restarting LUMO: LUMO stopped with a non-zero exit code")));

    // A hang: three failed probes after the grace period restart the core.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return watchdogLog(layout).contains(QStringLiteral("LUMO health check failed (1)")); }, 90000));
    layout.setCoreMode("serve");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return layout.coreStarts() == 3 && watchdogLog(layout).count(QStringLiteral("LUMO restart issued")) == 2;
        },
        90000))
        << watchdogLog(layout).toStdString();
    const QString log = watchdogLog(layout);
    EXPECT_TRUE(log.contains(QStringLiteral("LUMO health check failed (3)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Watchdog restarting LUMO: HTTP health failed 3 times while SCM reports running")));
    EXPECT_TRUE(log.contains(QStringLiteral("LUMO restart issued")));

    // A clean stop by an administrator stays a stop across two ticks.
    const ToolRun stop = layout.run({QStringLiteral("--stop")});
    ASSERT_EQ(stop.exitCode, 0) << stop.err.toStdString();
    QTest::qWait(35000);
    EXPECT_EQ(layout.coreStarts(), 3);
    EXPECT_EQ(RepairLayout::service("KOVA")["status"]["currentState"], 1);

    EXPECT_EQ(layout.run({QStringLiteral("--uninstall")}).exitCode, 0);
}

} // namespace
