#include "common/logger.h"
#include "support/log_capture.h"
#include "support/temp_system_drive.h"
#include "tools/repair/watchdog_host.h"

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
    EXPECT_EQ(log.linesWithoutTime(),
              QStringList({QStringLiteral("[WARN] LUMO health check failed (1)"),
                           QStringLiteral("[WARN] LUMO health check failed (2)"),
                           QStringLiteral("[WARN] LUMO health check failed (1)"),
                           QStringLiteral("[WARN] LUMO health check failed (2)"),
                           QStringLiteral("[WARN] LUMO health check failed (3)"),
                           QStringLiteral("[WARN] Watchdog restarting LUMO: HTTP health failed 3 times while SCM reports running"),
                           QStringLiteral("[ERROR] 服务未安装，请运行 kova-repair --repair")}));
}

} // namespace
