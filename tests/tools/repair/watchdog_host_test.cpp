/*
 * Drives a WatchdogHost by hand inside the test process. The first test feeds health results
 * straight in and compares the failure count and the log. The second calls tick() on a machine
 * whose service has crashed while this process holds the lock of the data directory. In both, the
 * captured log shows what the host decided.
 */
#include "common/data_dir_lock.h"
#include "common/logger.h"
#include "common/paths.h"
#include "support/log_capture.h"
#include "support/temp_system_drive.h"
#include "tools/repair/repair_layout.h"
#include "tools/repair/watchdog_host.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

TEST(WatchdogHost, ConsecutiveFailuresCountAndASuccessResets)
{
    TempSystemDrive drive; // no KOVA registered: a restart fails and is logged
    LogCapture log;
    WatchdogHost host;
    host.onHealthResult(false);
    host.onHealthResult(false);
    EXPECT_EQ(host.failureCount(), 2);
    host.onHealthResult(true);
    EXPECT_EQ(host.failureCount(), 0);
    host.onHealthResult(false);
    EXPECT_EQ(host.failureCount(), 1);
    host.onHealthResult(false);
    host.onHealthResult(false); // the third in a row restarts, and the count starts again
    EXPECT_EQ(host.failureCount(), 0);
    // A success writes no line of its own, so the numbering goes from (2) straight back to (1).
    EXPECT_EQ(log.linesWithoutTime(),
              QStringList({QStringLiteral("[WARN] LUMO health check failed (1)"),
                           QStringLiteral("[WARN] LUMO health check failed (2)"),
                           QStringLiteral("[WARN] LUMO health check failed (1)"),
                           QStringLiteral("[WARN] LUMO health check failed (2)"),
                           QStringLiteral("[WARN] LUMO health check failed (3)"),
                           QStringLiteral("[WARN] Watchdog restarting LUMO: HTTP health failed 3 times while SCM reports running"),
                           QStringLiteral("[ERROR] 服务未安装，请运行 kova-repair --repair")}));
}

TEST(WatchdogHost, LeavesAFailedServiceAloneWhileAnotherCoreRunsOnItsDataDirectory)
{
    RepairLayout layout;
    layout.setCoreMode("crash-start");
    ASSERT_EQ(layout.run({QStringLiteral("--repair")}).exitCode, 1); // stopped with an error code
    ASSERT_EQ(layout.coreStarts(), 1);
    const QString data = layout.defaultDataDir();
    adoptDataRoot(data);
    ASSERT_TRUE(QDir().mkpath(data));
    // The test itself plays the other core by holding the lock, which is why the expected line
    // carries getpid().
    DataDirLock console;
    ASSERT_EQ(console.acquire(data), DataDirLock::Result::Taken);

    LogCapture log;
    WatchdogHost host;
    host.tick();
    host.tick();
    EXPECT_EQ(layout.coreStarts(), 1);
    EXPECT_EQ(log.linesWithoutTime(),
              QStringList({QStringLiteral("[INFO] Another KOVA core (process %1, still starting) already runs on the "
                                          "data directory %2; this one does not start")
                               .arg(qint64(::getpid()))
                               .arg(data)}))
        << "said once";

    console.release();
    // The same host tries again once the lock is free: one start from the repair and one from this
    // tick make 2. The capture still holds the earlier line, so only the presence of the restart
    // line is checked.
    host.tick();
    EXPECT_EQ(layout.coreStarts(), 2);
    EXPECT_TRUE(log.linesWithoutTime().contains(
        QStringLiteral("[WARN] Watchdog restarting LUMO: LUMO stopped with a non-zero exit code")));
}

} // namespace
