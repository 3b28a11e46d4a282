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

class ConsoleProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(home_.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(home_.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner |
                                                                             QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        core_.json("GET", "/api/health", {{"ok", true}, {"lanHttpPort", 8080}});
        core_.json("GET", "/api/update", {{"ok", true}, {"available", false}});
        core_.json("POST", "/api/update/check", {{"ok", true}, {"available", false}});
        QFile runtime(home_.filePath(QStringLiteral("runtime.json")));
        runtime.open(QIODevice::WriteOnly);
        runtime.write(QStringLiteral("{\"url\":\"%1\"}").arg(core_.url()).toUtf8());
    }
    void TearDown() override
    {
        for (QProcess* process : consoles_) {
            process->kill();
            process->waitForFinished(5000);
            delete process;
        }
    }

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

    QProcess* startConsole(const QStringList& arguments = {})
    {
        auto* process = new QProcess;
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(KOVA_BIN_DIR "/kova-console"),
                       QStringList{QStringLiteral("--data-root"), home_.path()} + arguments);
        consoles_ << process;
        return process;
    }

    int finish(QProcess* process)
    {
        (void)QTest::qWaitFor([&] { return process->state() == QProcess::NotRunning; }, 20000);
        return process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit
                   ? process->exitCode()
                   : -1;
    }

    QString log() const
    {
        QFile file(home_.filePath(QStringLiteral(".local/share/KOVA/柚光匣/lumo-console.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    TempSystemDrive drive_;
    QTemporaryDir home_;
    StandInCore core_;
    QList<QProcess*> consoles_;
};

TEST_F(ConsoleProgram, OneConsolePerUserAndAKilledOneIsReplaced)
{
    QProcess* first = startConsole();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().contains(QStringLiteral("Control shell ready")); }, 20000));

    QProcess* second = startConsole();
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(log().count(QStringLiteral("Control shell ready")), 1);

    first->kill();
    first->waitForFinished(5000);
    QProcess* third = startConsole();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().count(QStringLiteral("Control shell ready")) == 2; }, 20000))
        << "the segment of the killed console was cleared";
    EXPECT_EQ(third->state(), QProcess::Running);
}

TEST_F(ConsoleProgram, FailedCommandLineActionSaysWhyOnStandardError)
{
    // No KOVA registered: the stop fails with the manager's text, then a warning box waits.
    QProcess* stop = startConsole({QStringLiteral("--stop")});
    QByteArray err;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        err += stop->readAllStandardError();
        return err.contains("The specified service does not exist as an installed service.\n");
    }, 20000)) << err.toStdString();
}

} // namespace
