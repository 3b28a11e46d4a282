#include "console/service_control.h"
#include "platform/machine_state.h"
#include "platform/scm_test_support.h"
#include "platform/service_control.h"
#include "support/temp_system_drive.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using nlohmann::json;

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt)
{
    struct Case {
        const char* argument;
        const char* quoted;
    };
    // A space or a quote causes the argument to be wrapped, and an inner quote gets a backslash:
    // say"hi becomes "say\"hi". An empty argument stays empty and is not turned into a pair of
    // quotes.
    const Case cases[] = {
        {"--start", "--start"},
        {"/opt/KOVA Server/x", "\"/opt/KOVA Server/x\""},
        {"say\"hi", "\"say\\\"hi\""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoteArgument(QLatin1String(c.argument)), QLatin1String(c.quoted)) << c.argument;
}

class ConsoleServiceControl : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Service processes and the environment variable would otherwise outlast the test and
        // affect the next one in the same program.
        ServiceProcessGuard::endAll();
        ::unsetenv("KOVA_ELEVATED");
    }

    // Makes the named operation fail with the given code. Nothing here removes the entry, so it
    // holds until the test overwrites it or ends.
    static void inject(const char* operation, unsigned code)
    {
        platform::MachineState::update([&](json& state) {
            state["failures"][operation] = code;
            return true;
        });
    }

    // KOVA registered with the stand-in core service of the repair tests.
    void registerCore(const std::string& mode)
    {
        // The mode has to be written before the service starts. The temporary stream is closed at
        // the end of this statement, so the text is in the file by then.
        std::ofstream(drive_.path() + "/core-mode") << mode << "\n";
        platform::ScHandle manager;
        platform::ScHandle service;
        ASSERT_EQ(platform::openScManager(platform::kScManagerAllAccess, &manager), 0u);
        // Registered for start on demand, so it stays stopped until a test starts it. The program
        // path is quoted because the build directory may contain spaces.
        ASSERT_EQ(platform::createService(manager, "KOVA", "KOVA NAS Service", platform::kServiceAllAccess,
                                          platform::kServiceWin32OwnProcess, platform::kServiceDemandStart,
                                          platform::kServiceErrorNormal,
                                          "\"" KOVA_BIN_DIR "/repair_fake_core_service\"", "", {}, "", &service),
                  0u);
    }

    ServiceProcessGuard guard_;
    TempSystemDrive drive_;
};

TEST_F(ConsoleServiceControl, StartAndStopThroughTheManager)
{
    QString error;
    EXPECT_FALSE(isServiceInstalled());
    EXPECT_FALSE(startCoreService(&error));
    EXPECT_EQ(error, QStringLiteral("The specified service does not exist as an installed service."));

    registerCore("serve");
    EXPECT_TRUE(isServiceInstalled());
    EXPECT_TRUE(startCoreService(&error)) << error.toStdString();
    EXPECT_TRUE(isServiceRunning());
    // Both calls are idempotent: asking for the state the service is already in counts as success.
    EXPECT_TRUE(startCoreService(&error)) << "already running";
    EXPECT_TRUE(stopCoreService(&error)) << error.toStdString();
    EXPECT_FALSE(isServiceRunning());
    EXPECT_TRUE(stopCoreService(&error)) << "already stopped";
}

TEST_F(ConsoleServiceControl, StartThatFallsBackToStoppedFailsAtOnce)
{
    registerCore("crash-start");
    QString error;
    EXPECT_FALSE(startCoreService(&error));
    // A service that drops back to stopped is reported with the same text as one that never came
    // up in time.
    EXPECT_EQ(error, QStringLiteral("服务未在时限内进入运行状态"));
}

TEST_F(ConsoleServiceControl, RepairToolOutcomes)
{
    QString error;
    // Not registered: the tool says so and exits 1.
    EXPECT_FALSE(runRepairTool({QStringLiteral("--start")}, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("服务未安装，请运行 kova-repair --repair"));

    // Exit 2 (no rights) leads to the elevated run, which the user declines.
    ::setenv("KOVA_ELEVATED", "0", 1);
    // Code 1223 from the elevated launch is reported as the user's refusal, with its own message
    // and no number.
    inject("ShellExecuteEx", 1223);
    EXPECT_FALSE(runRepairTool({QStringLiteral("--install")}, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("已取消管理员授权"));
    const json launches = platform::MachineState::read()["elevatedLaunches"];
    // The first run ended with exit code 1 and asked for no elevation, so the only launch recorded
    // is the one for --install.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["file"], KOVA_BIN_DIR "/kova-repair");
    EXPECT_EQ(launches[0]["parameters"], "--install");
    EXPECT_EQ(launches[0]["show"], 0);
}

TEST_F(ConsoleServiceControl, ElevatedRunIsWaitedForWithItsExitCode)
{
    QString error;
    // No service is registered, so --start fails in the tool itself, and its exit code 1 has to
    // make its way into the message.
    EXPECT_FALSE(runRepairToolElevated(QStringLiteral(KOVA_BIN_DIR "/kova-repair"),
                                       {QStringLiteral("--start"), QStringLiteral("two words")}, &error));
    EXPECT_EQ(error, QStringLiteral("修复工具失败（退出码 1）"));
    // The arguments travel as one string, so "two words" must be quoted to remain a single
    // argument.
    EXPECT_EQ(platform::MachineState::read()["elevatedLaunches"][0]["parameters"], "--start \"two words\"");

    // Removing a watchdog that is not there succeeds.
    EXPECT_TRUE(runRepairToolElevated(QStringLiteral(KOVA_BIN_DIR "/kova-repair"), {QStringLiteral("--uninstall")}, &error))
        << error.toStdString();

    // Any launch error other than the refusal keeps its number in the message, here 2.
    inject("ShellExecuteEx", 2);
    EXPECT_FALSE(runRepairToolElevated(QStringLiteral(KOVA_BIN_DIR "/kova-repair"), {QStringLiteral("--stop")}, &error));
    EXPECT_EQ(error, QStringLiteral("无法提升权限启动修复工具（Win32 2）"));
}

} // namespace
