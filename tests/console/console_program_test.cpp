// The real kova-console program on the offscreen platform: the command-line actions, one
// console per user, and a killed console that does not block the next one.
#include "console/stand_in_core.h"
#include "platform/machine_state.h"
#include "support/temp_system_drive.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Starts console processes in a home of their own and watches them from outside, through exit
// codes, output streams and the log file. SetUp writes the address of core_ into runtime.json in
// home_; each console gets home_ as its data root and so finds that core.
class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(home_.filePath(QStringLiteral("runtime")));
        // The XDG rules want the runtime directory open to its owner alone, and Qt complains about
        // wider permissions.
        QFile::setPermissions(home_.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner |
                                                                             QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The replies are set before a test can start a console, so its first requests already
        // find them.
        core_.json("GET", "/api/health", {{"ok", true}, {"lanHttpPort", 8080}});
        core_.json("GET", "/api/update", {{"ok", true}, {"available", false}});
        core_.json("POST", "/api/update/check", {{"ok", true}, {"available", false}});
        // The file is closed, and so written out, when SetUp returns, before a console reads it.
        QFile runtime(home_.filePath(QStringLiteral("runtime.json")));
        runtime.open(QIODevice::WriteOnly);
        runtime.write(QStringLiteral("{\"url\":\"%1\"}").arg(core_.url()).toUtf8());
    }
    void TearDown() override
    {
        // Each process is waited for before it is deleted. The members go only after TearDown, so
        // the consoles lose their home and core after they have ended.
        for (QProcess* process : consoles_) {
            process->kill();
            process->waitForFinished(5000);
            delete process;
        }
    }

    // Starts from this process's environment and points every per-user place into home_. The two
    // XDG variables are removed because an inherited XDG_DATA_HOME would move the log away from
    // where log() reads it.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("TMPDIR"), home_.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        return env;
    }

    // Returns without waiting for the console to be ready. The process stays owned by consoles_,
    // so a test may kill it but must not delete it.
    QProcess* startConsole(const QStringList& arguments = {})
    {
        auto* process = new QProcess;
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(KOVA_BIN_DIR "/kova-console"),
                       QStringList{QStringLiteral("--data-root"), home_.path()} + arguments);
        consoles_ << process;
        return process;
    }

    // Waits up to 20 seconds with the event loop running. Returns -1 for a process that is still
    // running or has crashed, so 0 can only mean a normal exit.
    int finish(QProcess* process)
    {
        (void)QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, 20000);
        return process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit
                   ? process->exitCode()
                   : -1;
    }

    // Reads the whole file anew on each call, so the counts cover all consoles of the test. Until
    // the file exists the result is empty, which lets a test poll from the start.
    QString log() const
    {
        QFile file(home_.filePath(QStringLiteral(".local/share/KOVA/柚光匣/lumo-console.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared first, so the drive is in place before the other members and outlives them.
    TempSystemDrive drive_;
    QTemporaryDir home_;
    StandInCore core_;
    QList<QProcess*> consoles_;
};

TEST_F(ConsoleProgram, OneConsolePerUserAndAKilledOneIsReplaced)
{
    QProcess* first = startConsole();
    // The second console may start only once the first is fully up; otherwise the two would race
    // for the single place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().contains(QStringLiteral("Control shell ready")); }, 20000));

    QProcess* second = startConsole();
    // The second one finds the first and leaves with success, without reaching the ready line: the
    // count stays 1.
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(log().count(QStringLiteral("Control shell ready")), 1);

    // A kill gives the process no chance to clean up, so whatever marks it as running is left
    // behind for the third console to deal with.
    first->kill();
    first->waitForFinished(5000);
    QProcess* third = startConsole();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().count(QStringLiteral("Control shell ready")) == 2; }, 20000))
        << "the segment of the killed console was cleared";
    EXPECT_EQ(third->state(), QProcess::Running);
}

TEST_F(ConsoleProgram, FailedCommandLineActionSaysWhyOnStandardError)
{
    // No KOVA registered: the stop fails with the manager's text.
    QProcess* stop = startConsole({QStringLiteral("--stop")});
    // Each read takes away what has arrived so far, and the message may come in pieces, so they
    // are collected until the full line is there.
    QByteArray err;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        err += stop->readAllStandardError();
        return err.contains("The specified service does not exist as an installed service.\n");
    }, 20000)) << err.toStdString();
}

// From a shell or a script without any display: the actions that open no window run and
// report on the standard streams; the registration names the console's data directory.
TEST_F(ConsoleProgram, CommandLineActionsNeedNoDisplay)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        QString out; // a line the output holds
        QString err;
    };
    // The path is quoted in the registration because it may hold spaces.
    const QString registered = QStringLiteral("--data-root \"%1\"").arg(home_.path());
    // The order matters, as the rows share one simulated machine: --stop and --start must fail
    // before --install has registered the service, and --uninstall needs that registration.
    const Case cases[] = {
        {{QStringLiteral("--version")}, 0, QStringLiteral("柚光匣 1.0.15\n"), QString()},
        {{QStringLiteral("--help")}, 0, QStringLiteral("--install"), QString()},
        {{QStringLiteral("--stop")}, 1, QString(), QStringLiteral("The specified service does not exist as an installed service.\n")},
        {{QStringLiteral("--start")}, 1, QString(), QStringLiteral("The specified service does not exist as an installed service.\n")},
        {{QStringLiteral("--install")}, 0, QStringLiteral("Installed service KOVA. Start with: kova-service --start\n"), QString()},
        {{QStringLiteral("--uninstall")}, 0, QStringLiteral("Removed service KOVA\n"), QString()},
        {{QStringLiteral("--no-such-option")}, 1, QString(), QStringLiteral("Unknown option 'no-such-option'.")},
    };
    for (const Case& c : cases) {
        QProcess process;
        QProcessEnvironment env = environment();
        // environment() sets the offscreen platform, which would hide a need for a display.
        // KOVA_DATA_ROOT goes too, so that only the option names the data directory.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KOVA_DATA_ROOT"})
            env.remove(QLatin1String(name));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(KOVA_BIN_DIR "/kova-console"), QStringList{QStringLiteral("--data-root"), home_.path()} + c.arguments);
        ASSERT_TRUE(process.waitForFinished(60000)) << c.arguments.join(' ').toStdString();
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        // An exit code means something only after a normal exit, so the status is checked beside
        // it.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << c.arguments.join(' ').toStdString() << err.toStdString();
        EXPECT_EQ(process.exitCode(), c.exitCode) << c.arguments.join(' ').toStdString() << err.toStdString();
        EXPECT_TRUE(out.contains(c.out)) << c.arguments.join(' ').toStdString() << ": " << out.toStdString();
        EXPECT_TRUE(err.contains(c.err)) << c.arguments.join(' ').toStdString() << ": " << err.toStdString();
        // Qt uses these words when it cannot load a display backend, the sign that a windowed
        // application was started after all.
        EXPECT_FALSE(err.contains(QStringLiteral("platform plugin"))) << err.toStdString();
        if (c.arguments.first() == QStringLiteral("--install")) {
            // The console wrote this record from its own process. Only the end is compared, since
            // the program's path stands in front.
            const nlohmann::json record = platform::MachineState::read()["services"]["KOVA"];
            EXPECT_TRUE(QString::fromStdString(record.value("binaryPathName", std::string())).endsWith(registered))
                << record.dump();
        }
    }
}

} // namespace
