// kova-service under the simulated Service Control Manager and in --console mode, across
// real processes. The program is installed as it would be on a machine: copied into a
// program folder outside any source tree, so its data directory is
// <system drive>/ProgramData/KOVA of the test's private system drive.
#include "platform/machine_state.h"
#include "platform/service_record.h"
#include "platform/win_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/app_test_support.h"
#include "platform/scm_test_support.h"
#include "support/program_run.h"

namespace {

// Runs the real kova-service program in separate processes against a simulated service manager,
// and judges it by exit codes, printed text, the stored service record, runtime.json and the log.
// Each test gets a private system drive with its own copy of the program and settings with free
// ports, so the default data directory falls inside that drive. Commands go through run(), and the
// state they leave behind is read again from the machine state and the data directory. Child
// processes inherit the environment of the test process, so variables set for one command must be
// cleared again. A service has to be installed before it can be started, and whatever is still
// running is ended in TearDown.
struct Result {
    // The value of a run that did not finish. No test expects -1, so a timed-out command also
    // fails the exit code check of its caller.
    int exitCode = -1;
    QString out;
    QString err;
};

// Empty parts are skipped because the output ends with a newline: "a\nb\n" gives "b" rather than
// an empty string. Text without any line gives an empty string.
QString lastLine(const QString& text)
{
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// Polls every 20 ms and tests the condition before looking at the clock, so it is tried at least
// once even with a limit of zero. Returns false only when the condition still fails after the
// deadline.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    // The steady clock does not jump when the system time is changed, so the limit stays a true
    // duration.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class KovaServiceTest : public ::testing::Test {
protected:
    // The variables are cleared first because the program would otherwise inherit values from the
    // shell that started the tests. The folder, the program copy and the settings must all be in
    // place before the first run().
    void SetUp() override
    {
        ::unsetenv("ProgramData");
        ::unsetenv("KOVA_ELEVATED");
        ::unsetenv("KOVA_DATA_ROOT");
        root_ = QString::fromStdString(drive_.path());
        programDir_ = root_ + QStringLiteral("/Program Files/KOVA");
        program_ = programDir_ + QStringLiteral("/kova-service");
        ASSERT_TRUE(QDir().mkpath(programDir_));
        // QFile::copy() neither creates folders nor overwrites files, so the program folder has to
        // be made first.
        ASSERT_TRUE(QFile::copy(QStringLiteral(KOVA_BIN_DIR "/kova-service"), program_));
        dataDir_ = root_ + QStringLiteral("/ProgramData/KOVA");
        // The service's own ports, free right now, so that parallel tests do not collide.
        const QJsonObject settings = privatePortSettings();
        ASSERT_TRUE(writeServiceSettings(dataDir_, settings));
        // Kept so that tests can compare it with runtime.json or occupy the port themselves.
        port_ = settings.value(QStringLiteral("httpPort")).toInt();
    }
    // Runs after a fatal assertion too, so a test that stops halfway leaves neither the elevation
    // variable nor a process behind. Some tests end with the service still running and leave it to
    // this.
    void TearDown() override
    {
        ::unsetenv("KOVA_ELEVATED");
        ServiceProcessGuard::endAll();
    }

    // Runs the installed copy unless another program is given, and waits for it to end. A timeout
    // is recorded as a failure and returns the default Result.
    Result run(const QStringList& args, const QString& program = QString()) const
    {
        const ProgramResult ran = runProgram(program.isEmpty() ? program_ : program, args);
        if (!ran.finished) {
            // ADD_FAILURE is used because the fatal gtest macros return without a value, which a
            // function with a result cannot do.
            ADD_FAILURE() << "timed out: " << args.join(QLatin1Char(' ')).toStdString();
            return Result();
        }
        return Result{ran.exitCode, QString::fromLocal8Bit(ran.out), QString::fromLocal8Bit(ran.err)};
    }

    // Reads the machine state anew on each call, so a record fetched earlier is a snapshot and
    // does not follow later commands. The key is matched exactly: a record stored as "kova" is not
    // found here.
    nlohmann::json kovaRecord() const
    {
        const nlohmann::json services = platform::service_record::servicesIn(platform::MachineState::read());
        // The contains() test is needed because services is const, and operator[] on a const json
        // object must not be given a missing key.
        return services.contains("KOVA") ? services["KOVA"] : nlohmann::json();
    }

    // Returns 0 when there is no record. Windows numbers its service states from 1, so this cannot
    // be mistaken for a real state.
    unsigned kovaState() const
    {
        const nlohmann::json record = kovaRecord();
        return record.is_null() ? 0 : platform::service_record::statusOf(record).currentState;
    }

    // A file that does not hold complete JSON parses to an empty object, which lets the console
    // test poll this until the service has written it.
    QJsonObject runtimeJson(const QString& dir) const
    {
        return QJsonDocument::fromJson(readFileBytes(dir + QStringLiteral("/runtime.json"))).object();
    }

    QString log(const QString& dir) const
    {
        return QString::fromUtf8(readFileBytes(dir + QStringLiteral("/logs/lumo.log")));
    }

    // The registered command line names the data directory the service is to run on.
    std::string registeredLine(const QString& dataDir) const
    {
        // Both paths are quoted because they may contain spaces, as "Program Files" does;
        // unquoted, the line would split in the wrong place. The form is "<program>" --data-root
        // "<directory>".
        return "\"" + program_.toStdString() + "\" --data-root \"" + dataDir.toStdString() + "\"";
    }

    // The assertion returns only from this helper. The calling test goes on, with the failure
    // already recorded.
    void install()
    {
        const Result installed = run({QStringLiteral("--install")});
        ASSERT_EQ(installed.exitCode, 0) << installed.err.toStdString();
    }

    // Declared ahead of guard_, so the drive is removed only after the guard has been destroyed.
    TempSystemDrive drive_;
    ServiceProcessGuard guard_;
    QString root_;
    QString programDir_;
    QString program_;
    QString dataDir_;
    int port_ = 0;
};

} // namespace

// Walks one service through its whole life in a fixed order, each step building on the last.
// Start, stop and uninstall are each repeated to show that asking for a state already reached
// succeeds with the same message.
TEST_F(KovaServiceTest, InstallStartStopUninstall)
{
    Result result = run({QStringLiteral("--install")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Installed service KOVA. Start with: kova-service --start"));
    nlohmann::json record = kovaRecord();
    ASSERT_FALSE(record.is_null());
    EXPECT_EQ(record["binaryPathName"], registeredLine(dataDir_));
    EXPECT_EQ(record["displayName"], "KOVA NAS Service");
    EXPECT_EQ(record["startType"], 2);
    EXPECT_EQ(record["serviceStartName"], "LocalSystem");
    EXPECT_EQ(record["description"], "KOVA home NAS core (HTTP, SMB, WebDAV, Sync, Media).");
    EXPECT_EQ(record["failureActions"]["resetPeriodSeconds"], 60);
    EXPECT_EQ(record["failureActions"]["actions"].size(), 3u);
    // The units differ: the reset period is in seconds, while the delays are in milliseconds, so
    // the third action waits 30 seconds.
    EXPECT_EQ(record["failureActions"]["actions"][2]["delayMs"], 30000);
    EXPECT_EQ(record["failureActionsOnNonCrashFailures"], true);
    // Compared as one string, so the order of the entries counts too. The entry for interactive
    // users (IU) includes start (RP) and stop (WP) but not delete (SD), in line with what
    // InteractiveUserMayStartAndStopButNotInstall expects.
    EXPECT_EQ(record["securityDescriptor"], "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                                            "(A;;CCLCSWRPWPDTLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)");

    result = run({QStringLiteral("--start")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Started service KOVA"));
    EXPECT_EQ(kovaState(), unsigned(platform::kServiceRunning));
    const int pid = platform::service_record::liveProcessId(kovaRecord());
    // Fatal, since the checks on runtime.json and on the end of the process need a real process
    // id.
    ASSERT_GT(pid, 0);

    // Running: runtime.json names this process; the log is in the default data directory. TLS is
    // on by default: the first start made its certificate.
    const QJsonObject runtime = runtimeJson(dataDir_);
    EXPECT_EQ(runtime.value(QStringLiteral("pid")).toInt(), pid);
    EXPECT_EQ(runtime.value(QStringLiteral("port")).toInt(), port_);
    // The scheme is https because the settings leave TLS at its default.
    EXPECT_EQ(runtime.value(QStringLiteral("url")).toString(), QStringLiteral("https://127.0.0.1:%1").arg(port_));
    EXPECT_TRUE(log(dataDir_).contains(QStringLiteral("[INFO] LUMO application initialized")));
    EXPECT_TRUE(QFileInfo(root_ + QStringLiteral("/kova_storage/homes")).isDir());

    result = run({QStringLiteral("--start")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Started service KOVA"));

    result = run({QStringLiteral("--stop")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Stopped service KOVA"));
    // STOPPED is reported only after the core is gone: its cleanup is already done.
    const platform::ServiceStatus stopped = platform::service_record::statusOf(kovaRecord());
    EXPECT_EQ(stopped.currentState, unsigned(platform::kServiceStopped));
    EXPECT_EQ(stopped.win32ExitCode, 0u);
    // Checked at once, without waiting, because --stop must not return before the cleanup is
    // complete.
    EXPECT_FALSE(QFile::exists(dataDir_ + QStringLiteral("/runtime.json")));
    EXPECT_TRUE(log(dataDir_).contains(QStringLiteral("[INFO] LUMO application stopped")));
    // The process may take a moment to end after it has reported STOPPED, so this waits instead of
    // looking once.
    EXPECT_TRUE(ServiceProcessGuard::waitUntilGone(pid));

    // Stopping a stopped service succeeds, in contrast to stopping one that was never installed,
    // which ends with 1.
    result = run({QStringLiteral("--stop")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Stopped service KOVA"));

    result = run({QStringLiteral("--uninstall")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Removed service KOVA"));
    EXPECT_TRUE(kovaRecord().is_null());
    result = run({QStringLiteral("--uninstall")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Removed service KOVA"));
}

TEST_F(KovaServiceTest, TheServiceRunsOnTheDataDirectoryItWasInstalledFor)
{
    // Given on the command line, or through the environment that scripts/run.sh sets.
    const QString given = root_ + QStringLiteral("/household data");
    ASSERT_TRUE(writeServiceSettings(given, privatePortSettings()));
    Result result = run({QStringLiteral("--install"), QStringLiteral("--data-root"), given});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(kovaRecord()["binaryPathName"], registeredLine(given));

    // No settings are written for this directory because the service is only registered for it and
    // never started on it.
    const QString fromEnvironment = root_ + QStringLiteral("/env-data");
    ::setenv("KOVA_DATA_ROOT", fromEnvironment.toLocal8Bit().constData(), 1);
    result = run({QStringLiteral("--install")});
    ::unsetenv("KOVA_DATA_ROOT");
    // Checked only after the variable has been cleared, so a failure here cannot leave it set for
    // later commands.
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    // Installing again replaced the earlier command line: the record now names the second
    // directory.
    EXPECT_EQ(kovaRecord()["binaryPathName"], registeredLine(fromEnvironment));

    // Started without that environment, the service still runs on the registered directory.
    ASSERT_EQ(run({QStringLiteral("--install"), QStringLiteral("--data-root=") + given}).exitCode, 0);
    result = run({QStringLiteral("--start")});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_GT(runtimeJson(given).value(QStringLiteral("pid")).toInt(), 0);
    // Together with the process id found above, the absence of these files shows that the default
    // directory was not used alongside the registered one.
    EXPECT_FALSE(QFile::exists(dataDir_ + QStringLiteral("/runtime.json")));
    EXPECT_FALSE(QFile::exists(dataDir_ + QStringLiteral("/users.json")));
    EXPECT_EQ(run({QStringLiteral("--uninstall")}).exitCode, 0);
}

TEST_F(KovaServiceTest, ControlOfAMissingService)
{
    Result result = run({QStringLiteral("--start")});
    EXPECT_EQ(result.exitCode, 1);
    // The whole error output is compared, including the final newline, so extra lines would fail.
    // Unlike the reply to --stop, this one tells the user how to install.
    EXPECT_EQ(result.err, QStringLiteral("服务未安装，请先运行 kova-service --install\n"));
    EXPECT_TRUE(result.out.isEmpty());
    result = run({QStringLiteral("--stop")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("服务未安装\n"));
}

TEST_F(KovaServiceTest, StartOfAServiceThatFallsBackToStopped)
{
    // Must run while the real program is still in place, since the copy itself carries out
    // --install.
    install();
    // The registered program now dies at once, before reaching the manager.
    QFile::remove(program_);
    {
        QFile script(program_);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Ends with 3 whatever arguments it is given. The block around it closes the file, so the
        // script is complete on disk before anything runs it.
        script.write("#!/bin/sh\nexit 3\n");
    }
    // The file was newly created by the write above, so it has to be made executable explicitly.
    QFile::setPermissions(program_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The command comes from the build folder because the installed copy is now the script and
    // could not carry out --start.
    const Result result = run({QStringLiteral("--start")}, QStringLiteral(KOVA_BIN_DIR "/kova-service"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("服务启动失败（已回到停止状态）\n"));
    const platform::ServiceStatus status = platform::service_record::statusOf(kovaRecord());
    EXPECT_EQ(status.currentState, unsigned(platform::kServiceStopped));
    // The manager records its own code for a process that died without reporting; the script's
    // exit code 3 does not appear here.
    EXPECT_EQ(status.win32ExitCode, unsigned(platform::kErrorProcessAborted));
}

TEST_F(KovaServiceTest, StartOfAServiceWhosePortIsTaken)
{
    QTcpServer blocker;
    // Listens on all addresses and stays in scope to the end of the test, so the port is taken for
    // the whole start.
    ASSERT_TRUE(blocker.listen(QHostAddress::Any, quint16(port_)));
    install();
    const Result result = run({QStringLiteral("--start")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("服务启动失败（已回到停止状态）\n"));
    const platform::ServiceStatus status = platform::service_record::statusOf(kovaRecord());
    EXPECT_EQ(status.currentState, unsigned(platform::kServiceStopped));
    // Differs from the aborted process of the previous test: here the program did reach the
    // manager and reported the failure itself.
    EXPECT_EQ(status.win32ExitCode, unsigned(platform::kErrorServiceSpecificError));
    EXPECT_TRUE(log(dataDir_).contains(QStringLiteral("[ERROR] Service failed to start NAS core")));
    EXPECT_FALSE(QFile::exists(dataDir_ + QStringLiteral("/runtime.json")));
}

TEST_F(KovaServiceTest, UninstallStopsARunningService)
{
    install();
    ASSERT_EQ(run({QStringLiteral("--start")}).exitCode, 0);
    // Taken before the uninstall, because the record that holds it is gone afterwards.
    const int pid = platform::service_record::liveProcessId(kovaRecord());
    const Result result = run({QStringLiteral("--uninstall")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(kovaRecord().is_null());
    EXPECT_TRUE(ServiceProcessGuard::waitUntilGone(pid));
    EXPECT_FALSE(QFile::exists(dataDir_ + QStringLiteral("/runtime.json")));
}

TEST_F(KovaServiceTest, InstallOverAnExistingRegistrationUpdatesIt)
{
    // Plants an older registration under the lower-case name, with a different program, display
    // name and start type, plus a dependency that the installer does not set itself.
    platform::MachineState::update([](nlohmann::json& state) {
        state["services"]["kova"] = {{"displayName", "Old"},
                                     {"binaryPathName", "\"/old/kova-service\""},
                                     {"serviceType", 16},
                                     {"startType", 3},
                                     {"errorControl", 1},
                                     {"dependencies", {"Tcpip"}},
                                     {"serviceStartName", "LocalSystem"},
                                     {"status", {{"currentState", 1}}}};
        return true;
    });
    install();
    const nlohmann::json services = platform::service_record::servicesIn(platform::MachineState::read());
    // Updated in place: still the one record of that name, beside the machine's own services.
    int records = 0;
    // Counts by the service name comparison, which takes "kova" and "KOVA" as the same. An install
    // that added a second record instead of updating the first would give 2.
    for (auto it = services.begin(); it != services.end(); ++it)
        records += platform::service_record::sameServiceName(it.key(), "KOVA") ? 1 : 0;
    ASSERT_EQ(records, 1);
    // The record keeps the key it was first stored under, so kovaRecord() would not find it.
    const nlohmann::json& record = services["kova"];
    EXPECT_EQ(record["binaryPathName"], registeredLine(dataDir_));
    EXPECT_EQ(record["displayName"], "KOVA NAS Service");
    EXPECT_EQ(record["startType"], 2);
    // Carried over from the old registration, while the display name went from "Old" to the
    // current one and the start type from 3 to 2.
    EXPECT_EQ(record["dependencies"], nlohmann::json({"Tcpip"}));
    EXPECT_EQ(record["description"], "KOVA home NAS core (HTTP, SMB, WebDAV, Sync, Media).");
}

TEST_F(KovaServiceTest, InteractiveUserMayStartAndStopButNotInstall)
{
    ::setenv("KOVA_ELEVATED", "0", 1);
    // KOVA_ELEVATED set to 0 makes the command run as a user without administrator rights, who is
    // refused.
    Result result = run({QStringLiteral("--install")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("Access is denied.\n"));
    ::unsetenv("KOVA_ELEVATED");
    // Done with the variable cleared, so that there is a service for the unelevated commands below
    // to act on.
    install();

    ::setenv("KOVA_ELEVATED", "0", 1);
    result = run({QStringLiteral("--start")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    result = run({QStringLiteral("--stop")});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // Removal is refused just like installation, although the same user could start and stop the
    // service.
    result = run({QStringLiteral("--uninstall")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("Access is denied.\n"));
}

TEST_F(KovaServiceTest, SwitchPrecedenceAcrossTheProgram)
{
    // --install --start only installs.
    ASSERT_EQ(run({QStringLiteral("--install"), QStringLiteral("--start")}).exitCode, 0);
    // The stopped state shows that --install won and --start was ignored; had both been carried
    // out, the service would be running.
    EXPECT_EQ(kovaState(), unsigned(platform::kServiceStopped));
    // --stop --start starts.
    const Result result = run({QStringLiteral("--stop"), QStringLiteral("/START")});
    EXPECT_EQ(lastLine(result.out), QStringLiteral("Started service KOVA"));
    EXPECT_EQ(kovaState(), unsigned(platform::kServiceRunning));
}

TEST_F(KovaServiceTest, WithoutSwitchesOutsideTheManager)
{
    const Result result = run({});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, QStringLiteral("KOVA is a Windows service. Use --console to run in the foreground, or "
                                         "--install to register with SCM.\n"));
    // The program gives up before it creates anything for its log, so a mistaken call leaves no
    // log folder behind.
    EXPECT_FALSE(QFileInfo::exists(dataDir_ + QStringLiteral("/logs")));
}

TEST_F(KovaServiceTest, ConsoleModeStopsCleanlyOnSignals)
{
    // Each signal gets a new data directory and a new process, so a runtime.json left from an
    // earlier round cannot satisfy the wait.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        QTemporaryDir data;
        ASSERT_TRUE(writeServiceSettings(data.path(), privatePortSettings()));
        ServiceProcess service(program_);
        ASSERT_TRUE(service.launch(data.path()));
        QProcess& process = *service.process();
        // The appearance of runtime.json is the sign that the service is up. A signal sent earlier
        // would test the startup rather than a clean stop.
        ASSERT_TRUE(waitUntil([&] { return !runtimeJson(data.path()).isEmpty(); })) << sig;
        EXPECT_EQ(runtimeJson(data.path()).value(QStringLiteral("pid")).toInt(), int(process.processId()));
        ::kill(pid_t(process.processId()), sig);
        ASSERT_TRUE(process.waitForFinished(10000)) << sig;
        // Qt reports a process killed by a signal as a crash, so a normal exit shows that the
        // program handled the signal and ended by itself.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << sig;
        EXPECT_EQ(process.exitCode(), 0) << sig;
        EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/runtime.json"))) << sig;
        const QString logText = log(data.path());
        EXPECT_TRUE(logText.contains(QStringLiteral("[INFO] LUMO application stopped"))) << sig;
        EXPECT_TRUE(QString::fromLocal8Bit(process.readAllStandardOutput())
                        .contains(QStringLiteral("[INFO] Running in --console mode")));
    }
}

TEST_F(KovaServiceTest, ConsoleModeEndsWithTwoWhenThePortIsTaken)
{
    QTemporaryDir data;
    QTcpServer blocker;
    // Port 0 lets the system pick a free port. The same number goes into the settings below, which
    // makes the clash certain.
    ASSERT_TRUE(blocker.listen(QHostAddress::Any, 0));
    ASSERT_TRUE(writeFileBytes(data.path() + QStringLiteral("/lumo.json"),
                               QStringLiteral("{\"httpPort\": %1, \"httpLanPort\": 0}").arg(blocker.serverPort()).toUtf8()));
    const Result result = run({QStringLiteral("--console"), QStringLiteral("--data-root=") + data.path()});
    // Console mode ends with 2 when the core cannot start, whereas a failed --start of the service
    // ends with 1.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(log(data.path()).contains(QStringLiteral("[ERROR] HTTP start failed (port in use?)")));
    EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/runtime.json")));
}

// TLS on and no certificate can be made (no openssl on the PATH): the start ends with 2 and says
// so, and blames no port, which is free.
TEST_F(KovaServiceTest, ConsoleModeBlamesNoPortWhenTheCertificateCannotBeMade)
{
    QTemporaryDir data;
    quint16 port = 0;
    {
        // Used only to find a free port number. The probe is closed at the end of the block, so
        // nothing holds the port when the program starts.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    ASSERT_TRUE(writeFileBytes(data.path() + QStringLiteral("/lumo.json"),
                               QStringLiteral("{\"httpPort\": %1, \"httpLanPort\": 0, \"tls\": {\"enabled\": true}}")
                                   .arg(port)
                                   .toUtf8()));
    const QByteArray path = qgetenv("PATH");
    // Points to a folder that is not there, so no program can be found by name. kova-service
    // itself still starts because it is run by its full path.
    qputenv("PATH", QFile::encodeName(data.path() + QStringLiteral("/no-programs")));
    const Result result = run({QStringLiteral("--console"), QStringLiteral("--data-root=") + data.path()});
    // Restored before the checks, so a failing one cannot leave the test process without its PATH.
    qputenv("PATH", path);
    EXPECT_EQ(result.exitCode, 2);
    const QString logText = log(data.path());
    EXPECT_TRUE(logText.contains(QStringLiteral("the HTTPS port stays closed rather than serve plain HTTP"))) << logText.toStdString();
    EXPECT_FALSE(logText.contains(QStringLiteral("port in use?"))) << logText.toStdString();
}

TEST_F(KovaServiceTest, ConsoleModeEndsWithTwoWhenTheUsersFileIsDamaged)
{
    QTemporaryDir data;
    ASSERT_TRUE(writeServiceSettings(data.path(), privatePortSettings()));
    // The length is given because the data begins with a zero byte, at which a plain C string
    // would end. It is 3 bytes from the escapes plus 7 for " binary", 10 in all.
    const QByteArray damaged("\x00\x01\xfe binary", 10);
    ASSERT_TRUE(writeFileBytes(data.path() + QStringLiteral("/users.json"), damaged));
    const Result result = run({QStringLiteral("--console"), QStringLiteral("--data-root=") + data.path()});
    EXPECT_EQ(result.exitCode, 2);
    const QString logText = log(data.path());
    EXPECT_TRUE(logText.contains(QStringLiteral("[ERROR] Cannot load the user accounts from %1/users.json; not starting")
                                     .arg(data.path())));
    // A damaged file must not be treated like a missing one: creating a default admin here would
    // replace the household's accounts. The next check confirms that the file is still the same,
    // byte for byte.
    EXPECT_FALSE(logText.contains(QStringLiteral("Created default admin")));
    EXPECT_EQ(readFileBytes(data.path() + QStringLiteral("/users.json")), damaged);
    EXPECT_FALSE(QFile::exists(data.path() + QStringLiteral("/runtime.json")));
}
