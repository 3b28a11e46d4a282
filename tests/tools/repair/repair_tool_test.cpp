#include "common/data_dir_lock.h"
#include "tools/repair/repair_cli.h"
#include "tools/repair/repair_layout.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const QString kUsageFirstLine = QStringLiteral("KOVA service repair tool\n");

// Dashes, slashes and blanks around the word are ignored and case does not count, but the rest
// must match whole: "-/start" is start, while "--starts" and "--st art" are not.
TEST(RepairOptions, MatchAnywhereInAnyCaseAfterAnyPrefix)
{
    struct Case {
        const char* argument;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"/START", "start", true}, {"-start", "start", true}, {"start", "start", true},
        {"--Start", "start", true}, {"-/start", "start", true}, {"  --stop ", "stop", true},
        {"-?", "?", true},         {"/?", "?", true},         {"--starts", "start", false},
        {"--st art", "start", false},
    };
    for (const Case& c : cases) {
        char program[] = "kova-repair";
        // argv holds plain char pointers, so each literal is copied into a writable string that
        // outlives the call.
        std::string argument = c.argument;
        char* argv[] = {program, argument.data()};
        EXPECT_EQ(hasOption(2, argv, c.name), c.matches) << c.argument;
    }
    char program[] = "start";
    char* argv[] = {program};
    EXPECT_FALSE(hasOption(1, argv, "start")) << "the program name is not an option";

    char tool[] = "kova-repair";
    char option[] = "--data-root";
    char folder[] = "/start";
    // "/start" alone would match, as the first row of the table shows; here it follows --data-root
    // and must be skipped as that option's value.
    char* withRoot[] = {tool, option, folder};
    EXPECT_FALSE(hasOption(3, withRoot, "start")) << "a data directory is a value, not an action";
}

TEST(RepairTool, RegisteredServicesRunOnTheDataDirectoryTheToolWasGiven)
{
    RepairLayout layout;
    // The blank in the folder name tests the quoting: the path is quoted in the registered command
    // line, yet must reach the core as one argument without quotes.
    const QString given = layout.dir() + QStringLiteral("/household data");
    ToolRun run = layout.run({QStringLiteral("--repair"), QStringLiteral("--data-root"), given});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(RepairLayout::service("KOVA")["binaryPathName"],
              "\"" + layout.corePath().toStdString() + "\"" + RepairLayout::dataRootArguments(given));
    EXPECT_EQ(layout.coreArguments(), QStringList({QStringLiteral("--data-root"), given})) << "the started core got it";

    // Stays set for the later runs too, so the last repair has both the variable and an option to
    // choose from.
    layout.dataRootVariable = layout.dir() + QStringLiteral("/from-run-sh");
    run = layout.run({QStringLiteral("--install")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(RepairLayout::service("KOVAWatchdog")["binaryPathName"],
              "\"" + layout.toolPath().toStdString() + "\" --watchdog" +
                  RepairLayout::dataRootArguments(layout.dataRootVariable));
    // Also covers the form with an equals sign, and an option that stands before the action.
    run = layout.run({QStringLiteral("--data-root=") + given, QStringLiteral("--repair")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(RepairLayout::service("KOVA")["binaryPathName"],
              "\"" + layout.corePath().toStdString() + "\"" + RepairLayout::dataRootArguments(given))
        << "the command line comes before the environment";
}

TEST(RepairTool, UsageAndUnknownOptions)
{
    RepairLayout layout;
    struct Case {
        QStringList arguments;
        int exitCode;
    };
    const Case cases[] = {
        {{QStringLiteral("-?")}, 0},
        {{QStringLiteral("/?")}, 0},
        {{QStringLiteral("--HELP")}, 0},
        {{QStringLiteral("--bogus")}, 1},
        {{}, 1},
    };
    for (const Case& c : cases) {
        const ToolRun run = layout.run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        // The usage text goes to standard error even when it was asked for and the exit code is 0;
        // standard output stays empty in every row.
        EXPECT_TRUE(run.err.startsWith(kUsageFirstLine));
        EXPECT_TRUE(run.err.contains(QStringLiteral("\n  --watchdog              Run as the KOVAWatchdog Windows service\n")));
        EXPECT_TRUE(run.err.endsWith(QStringLiteral("the services run with it\n")));
        EXPECT_TRUE(run.out.isEmpty());
    }
    // Started by hand, the watchdog has no service manager to connect to. It must end by itself
    // with 1 and no text; a run that hung past the layout's 60 s limit would give -1.
    const ToolRun outside = layout.run({QStringLiteral("--watchdog")});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_TRUE(outside.out.isEmpty() && outside.err.isEmpty());
}

// Neither a stop nor a start pretends when there is no service and no core: nothing was stopped.
TEST(RepairTool, StopAndStartWithoutTheService)
{
    RepairLayout layout;
    const ToolRun stop = layout.run({QStringLiteral("--stop")});
    EXPECT_EQ(stop.exitCode, 1);
    EXPECT_EQ(stop.err, QStringLiteral("服务未安装\n"));
    EXPECT_TRUE(stop.out.isEmpty()) << stop.out.toStdString();
    const ToolRun start = layout.run({QStringLiteral("start")});
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_EQ(start.err, QStringLiteral("服务未安装，请运行 kova-repair --repair\n"));
    // Removing what was never registered still counts as success, so an uninstall can be repeated.
    const ToolRun uninstall = layout.run({QStringLiteral("--uninstall")});
    EXPECT_EQ(uninstall.exitCode, 0);
    EXPECT_EQ(uninstall.out, QStringLiteral("Removed service KOVAWatchdog\n"));
}

TEST(RepairTool, RepairRegistersAndStartsTheCore)
{
    RepairLayout layout;
    // The second argument becomes KOVA_ELEVATED, so "0" plays a caller without administrator
    // rights. Exit code 2 keeps this case apart from ordinary failures, which give 1.
    const ToolRun denied = layout.run({QStringLiteral("--repair")}, QStringLiteral("0"));
    EXPECT_EQ(denied.exitCode, 2);
    EXPECT_EQ(denied.err, QStringLiteral("Access is denied.\n"));

    const ToolRun repaired = layout.run({QStringLiteral("--repair")});
    ASSERT_EQ(repaired.exitCode, 0) << repaired.err.toStdString();
    EXPECT_EQ(repaired.out, QStringLiteral("Repaired and started service KOVA\n"));
    nlohmann::json core = RepairLayout::service("KOVA");
    EXPECT_EQ(core["binaryPathName"],
              "\"" + layout.corePath().toStdString() + "\"" + RepairLayout::dataRootArguments(layout.defaultDataDir()));
    EXPECT_EQ(core["displayName"], "KOVA NAS Service");
    // Service states and start types carry the Windows values: start type 2 is automatic, state 4
    // is running and state 1 is stopped.
    EXPECT_EQ(core["startType"], 2);
    EXPECT_EQ(core["description"], "KOVA home NAS core (HTTP, SMB, WebDAV, Sync, Media).");
    EXPECT_EQ(core["failureActions"]["resetPeriodSeconds"], 60);
    EXPECT_EQ(core["failureActions"]["actions"].size(), 3u);
    // Index 2 is the last of the three actions. The Windows manager repeats the last one for
    // further failures within the reset period, so a core that keeps failing settles on this 30 s
    // delay.
    EXPECT_EQ(core["failureActions"]["actions"][2]["delayMs"], 30000);
    EXPECT_EQ(core["failureActionsOnNonCrashFailures"], true);
    // Searched in the dump of the whole record, so the check depends neither on the key that holds
    // the descriptor nor on the entries around this one.
    EXPECT_NE(core.dump().find("(A;;CCLCSWLOCRRC;;;SU)"), std::string::npos);
    EXPECT_EQ(core["status"]["currentState"], 4);

    // Over an existing registration: dependencies and account stay, the rest is rewritten.
    platform::MachineState::update([](nlohmann::json& state) {
        nlohmann::json& record = state["services"]["KOVA"];
        record["dependencies"] = {"LanmanServer"};
        record["serviceStartName"] = ".\\kova_svc";
        record["binaryPathName"] = "/elsewhere/kova-service";
        record["displayName"] = "old";
        record["description"] = "old";
        return true;
    });
    EXPECT_EQ(layout.run({QStringLiteral("--repair")}).exitCode, 0);
    core = RepairLayout::service("KOVA");
    EXPECT_EQ(core["dependencies"], nlohmann::json::array({"LanmanServer"}));
    EXPECT_EQ(core["serviceStartName"], ".\\kova_svc");
    EXPECT_EQ(core["binaryPathName"],
              "\"" + layout.corePath().toStdString() + "\"" + RepairLayout::dataRootArguments(layout.defaultDataDir()));
    EXPECT_EQ(core["displayName"], "KOVA NAS Service");
    EXPECT_EQ(core["description"], "KOVA home NAS core (HTTP, SMB, WebDAV, Sync, Media).");

    const ToolRun restarted = layout.run({QStringLiteral("--restart")});
    EXPECT_EQ(restarted.out, QStringLiteral("Restarted service KOVA\n"));
    // The first repair and the restart make one start each. The second repair came upon a running
    // core and rewrote its registration without starting another, or the count would be 3.
    EXPECT_EQ(layout.coreStarts(), 2);

    // Only the first action in the fixed order runs: start, not uninstall.
    const ToolRun both = layout.run({QStringLiteral("--uninstall"), QStringLiteral("--start")});
    // The core still runs from the restart, so this also shows that starting a running service
    // reports success. Uninstall stands first on the command line, so the order of the arguments
    // does not decide.
    EXPECT_EQ(both.out, QStringLiteral("Started service KOVA\n"));
    EXPECT_EQ(layout.run({QStringLiteral("stop")}).out, QStringLiteral("Stopped service KOVA\n"));
    EXPECT_EQ(RepairLayout::service("KOVA")["status"]["currentState"], 1);
}

// The test process itself plays the console core: it holds the directory lock while the tool runs
// as a separate process, and the refusal must name this process's id and address.
TEST(RepairTool, NextToACoreOutsideTheManagerEveryActionSaysThatOneRunsAndChangesNothing)
{
    RepairLayout layout;
    // A console core on the tool's data directory: it holds the directory and wrote its runtime file.
    const QString data = layout.defaultDataDir();
    // No tool or core has run on this layout yet, so the folder for the lock and the runtime file
    // has to be made first.
    ASSERT_TRUE(QDir().mkpath(data));
    DataDirLock console;
    const auto runConsoleCore = [&] {
        ASSERT_EQ(console.acquire(data), DataDirLock::Result::Taken);
        QFile runtime(data + QStringLiteral("/runtime.json"));
        ASSERT_TRUE(runtime.open(QIODevice::WriteOnly));
        runtime.write(QJsonDocument(QJsonObject{{QStringLiteral("pid"), qint64(::getpid())},
                                                {QStringLiteral("url"), QStringLiteral("https://127.0.0.1:7000")}})
                          .toJson());
    };
    const QString holder = QStringLiteral("process %1, https://127.0.0.1:7000").arg(qint64(::getpid()));
    const QString startLine =
        QStringLiteral("Another KOVA core (%1) already runs on the data directory %2; this one does not start\n")
            .arg(holder, data);
    const QString stopLine = QStringLiteral("A KOVA core (%1) runs outside the service manager on the data directory "
                                            "%2; the service KOVA is not running, so nothing was stopped: stop that "
                                            "core where it runs (Ctrl+C)\n")
                                 .arg(holder, data);
    // The rows refer to the two strings above, which must outlive the table. A restart expects the
    // start line: it is refused as a whole, before its stop half could act.
    const struct {
        const char* action;
        const QString& line;
    } actions[] = {{"--repair", startLine}, {"--start", startLine}, {"--restart", startLine}, {"--stop", stopLine}};
    const auto everyActionRefused = [&] {
        for (const auto& c : actions) {
            // Taken anew before each action, so a change is pinned on the action that made it and
            // not on an earlier one.
            const nlohmann::json before = platform::MachineState::read()["services"];
            const ToolRun run = layout.run({QLatin1String(c.action)});
            EXPECT_EQ(run.exitCode, 1) << c.action;
            EXPECT_EQ(run.err, c.line) << c.action;
            EXPECT_TRUE(run.out.isEmpty()) << c.action << ": " << run.out.toStdString();
            EXPECT_EQ(platform::MachineState::read()["services"], before)
                << c.action << ": a refused action changes nothing";
        }
    };

    // Not registered yet: nothing registers, and neither a stop nor a start pretends.
    runConsoleCore();
    everyActionRefused();
    EXPECT_FALSE(platform::MachineState::read()["services"].contains("KOVA"));

    // Registered and stopped: no action touches the registration or starts the service.
    console.release();
    // The lock had to be released first, or this repair would be refused like those above. Its
    // core publishes a runtime file of its own, which is why runConsoleCore then writes the file
    // again as well as taking the lock.
    ASSERT_EQ(layout.run({QStringLiteral("--repair")}).exitCode, 0);
    ASSERT_EQ(layout.run({QStringLiteral("--stop")}).exitCode, 0);
    runConsoleCore();
    everyActionRefused();
    // The one start is that of the repair; the four refused actions added none.
    EXPECT_EQ(layout.coreStarts(), 1);
    EXPECT_EQ(RepairLayout::service("KOVA")["status"]["currentState"], 1);

    // Once that core is gone the service starts as usual.
    console.release();
    // Releasing the lock is all the test changed since the refusals, so the lock alone stood in
    // the way.
    const ToolRun started = layout.run({QStringLiteral("--start")});
    EXPECT_EQ(started.exitCode, 0) << started.err.toStdString();
    EXPECT_EQ(layout.coreStarts(), 2);
}

// In this mode the core reports that it is starting, then exits after 400 ms without another
// report. The tool must notice the fall back to stopped and say that the start failed.
TEST(RepairTool, CoreThatCrashesDuringStart)
{
    RepairLayout layout;
    layout.setCoreMode("crash-start");
    const ToolRun run = layout.run({QStringLiteral("--repair")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, QStringLiteral("服务启动失败（已回到停止状态）\n"));
}

// A refused step earlier in the repair must not turn a later fixed-text failure into
// "needs elevation": the console would re-run it elevated for nothing.
TEST(RepairTool, FixedTextFailureAfterRefusedStepExitsOne)
{
    RepairLayout layout;
    layout.setCoreMode("crash-start");
    // 5 is the Windows code for access denied. The repair goes on past this step, and the failed
    // start that follows must decide both the text and the exit code.
    RepairLayout::inject("SetServiceObjectSecurity", 5);
    const ToolRun run = layout.run({QStringLiteral("--repair")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, QStringLiteral("服务启动失败（已回到停止状态）\n"));

    // The second fixed text: with the program gone from beside the tool, the repair says that
    // kova-service was not found, again with 1 and not 2.
    QFile::remove(layout.corePath());
    const ToolRun missing = layout.run({QStringLiteral("--repair")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, QStringLiteral("未找到 kova-service\n"));
}

TEST(RepairTool, StartThatNeverCompletesTimesOut)
{
    RepairLayout layout;
    layout.setCoreMode("pending");
    // The core stays in its starting state until told to stop, so only the tool's own time limit
    // ends the wait. That limit must lie below the 60 s of RepairLayout::run, which would
    // otherwise return -1 and no text.
    const ToolRun run = layout.run({QStringLiteral("--repair")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, QStringLiteral("服务未在时限内进入目标状态\n"));
}

TEST(RepairTool, InstallsAndRemovesTheWatchdog)
{
    RepairLayout layout;
    EXPECT_EQ(layout.run({QStringLiteral("--install")}, QStringLiteral("0")).exitCode, 2);

    // A watchdog that fails to start still counts as installed.
    RepairLayout::inject("StartService", 1058);
    const ToolRun installed = layout.run({QStringLiteral("/INSTALL")});
    EXPECT_EQ(installed.exitCode, 0);
    EXPECT_EQ(installed.out, QStringLiteral("Installed service KOVAWatchdog\n"));
    const nlohmann::json watchdog = RepairLayout::service("KOVAWatchdog");
    EXPECT_EQ(watchdog["binaryPathName"], "\"" + layout.toolPath().toStdString() + "\" --watchdog" +
                                              RepairLayout::dataRootArguments(layout.defaultDataDir()));
    // Windows allows a delayed start only for automatic services, so this flag goes together with
    // start type 2 below.
    EXPECT_EQ(watchdog["delayedAutoStart"], true);
    EXPECT_EQ(watchdog["startType"], 2);
    EXPECT_EQ(watchdog["displayName"], "KOVA Watchdog");
    // Unlike the core's, the watchdog's record gets no security descriptor.
    EXPECT_FALSE(watchdog.contains("securityDescriptor"));

    EXPECT_EQ(layout.run({QStringLiteral("--install")}).exitCode, 0) << "installing twice updates";
    const ToolRun removed = layout.run({QStringLiteral("--uninstall")});
    EXPECT_EQ(removed.exitCode, 0);
    // service() gives an empty object for a name without a record, so empty here means that the
    // registration is gone.
    EXPECT_TRUE(RepairLayout::service("KOVAWatchdog").empty());
}

} // namespace
