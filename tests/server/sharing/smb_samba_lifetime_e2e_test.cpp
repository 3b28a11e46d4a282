// smbd's life beside the service, end to end: it ends with a killed service, the SMB status
// follows it between health ticks, and a start refused for a busy port is tried again.
#include "samba_e2e_support.h"

#include <QTcpServer>

using namespace sambatest;

namespace {

// Gone, or a zombie nobody reaped yet.
bool processGone(int pid)
{
    // Zero and negative values would address process groups, not one process, so they count as
    // gone before kill() sees them. Signal 0 sends nothing and only asks whether the pid exists.
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return true;
    // A zombie still answers signal 0, so its state letter decides.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself hold spaces or ')', so the last ')' ends it: in "123
    // (smbd) Z 1" it stands at 9 and the state at 11.
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) == 'Z';
}

QString admin() { return kAdmin + QLatin1Char('%') + kAdminPassword; }

bool degradedOrStopped(const QJsonObject& status)
{
    // A missing field reads as false, so an empty status counts as stopped.
    return status.value(QStringLiteral("degraded")).toBool() || !status.value(QStringLiteral("running")).toBool();
}

TEST(SambaLifetime, SmbdAndItsConnectionsEndWithAKilledService)
{
    SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    const int smbd = run.smbdPid();
    ASSERT_GT(smbd, 0);
    ASSERT_EQ(run.createShare(QStringLiteral("box"), QJsonArray{aclEntry("kova_administrators", "group", "rw")}).status, 200);
    const QString upload = run.localFile(QStringLiteral("lifetime-upload.txt"), "while the service dies\n");
    // The first upload proves this session works; otherwise a missing after.txt would prove
    // nothing.
    SmbSession session(run, QStringLiteral("box"), admin());
    ASSERT_TRUE(session.put(upload, QStringLiteral("before.txt"), storageRoot() + QStringLiteral("/box/before.txt")));

    run.service().kill();
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(smbd); }, 10000)) << "smbd outlived the service";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !run.portListens(); }, 10000));
    // smbd forks a process for each connection, so the main pid being gone says nothing of the one
    // behind this session. Were it alive, this upload could still land.
    session.send(QStringLiteral("put %1 after.txt").arg(upload));
    const QString output = session.finish();
    EXPECT_FALSE(QFileInfo::exists(storageRoot() + QStringLiteral("/box/after.txt"))) << output.toStdString();

    // An smbd left on the same files by some earlier run is ended by the next start.
    QProcess stale;
    // The wrapper answers smbd's account lookups from the passwd and group files of the killed
    // run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"));
    env.insert(QStringLiteral("NSS_WRAPPER_PASSWD"), run.runDir() + QStringLiteral("/nss/passwd"));
    env.insert(QStringLiteral("NSS_WRAPPER_GROUP"), run.runDir() + QStringLiteral("/nss/group"));
    stale.setProcessEnvironment(env);
    // In a session of its own: smbd signals its whole process group when it ends.
    stale.start(QStringLiteral("setsid"),
                {QStringLiteral("/usr/sbin/smbd"), QStringLiteral("--foreground"), QStringLiteral("--no-process-group"), QStringLiteral("-s"),
                 run.sambaDir() + QStringLiteral("/smb.conf"), QStringLiteral("-l"), run.sambaDir() + QStringLiteral("/log")});
    // This only tells that setsid began; the open port tells that smbd, which takes over its
    // process, is up as a rival before the service starts.
    ASSERT_TRUE(stale.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 10000));
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    // waitForFinished() answers false for a process already seen to end, so the state is asked
    // first.
    EXPECT_TRUE(stale.state() == QProcess::NotRunning || stale.waitForFinished(10000)) << "the stale smbd still runs";
    EXPECT_TRUE(run.status().value(QStringLiteral("running")).toBool());
    EXPECT_NE(run.smbdPid(), int(stale.processId()));
    EXPECT_EQ(run.on(QStringLiteral("box"), admin(), QStringLiteral("get before.txt /dev/null")).exitCode, 0);
}

TEST(SambaLifetime, TheStatusFollowsSmbdBetweenHealthTicks)
{
    // A tick far away: whatever the status says meanwhile comes from smbd itself.
    SambaEnvironment environment("600000");
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    // A status that was bad before the kill would satisfy the wait below at once.
    ASSERT_FALSE(degradedOrStopped(run.status()));
    const int smbd = run.smbdPid();
    // With pid 0 the SIGKILL would strike the test's own process group.
    ASSERT_GT(smbd, 0);
    ASSERT_EQ(::kill(smbd, SIGKILL), 0);
    QJsonObject status;
    // 5000 is far below the tick of 600000, so no tick can bring the change. The last status stays
    // in the outer variable for the message check.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            status = run.status();
            return degradedOrStopped(status);
        },
        5000))
        << QJsonDocument(status).toJson().toStdString();
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QStringLiteral("smbd")))
        << status.value(QStringLiteral("message")).toString().toStdString();

    // A start by hand brings it back, and the status with it.
    ASSERT_EQ(controlSmb(run.service(), run.admin(), "stop").status, 200);
    // No wait follows: once the start has answered, status and port must already be right.
    ASSERT_EQ(controlSmb(run.service(), run.admin(), "start").status, 200);
    EXPECT_FALSE(degradedOrStopped(run.status())) << run.status().value(QStringLiteral("message")).toString().toStdString();
    EXPECT_TRUE(run.portListens());
}

TEST(SambaLifetime, AStartRefusedForABusyPortIsTriedAgainByTheHealthTick)
{
    SambaEnvironment environment("500");
    SambaRun run;
    QTcpServer squatter;
    // The port is taken before the service starts, so smbd's first try meets it busy. The service
    // itself must start all the same.
    ASSERT_TRUE(squatter.listen(QHostAddress(QStringLiteral("127.0.0.1")), run.port()));
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    QJsonObject status = run.status();
    EXPECT_FALSE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QString::number(run.port())))
        << status.value(QStringLiteral("message")).toString().toStdString();

    squatter.close();
    // Nobody asks for a start here. At a tick of 500, the 20000 allowed leave room for about 40
    // tries.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            status = run.status();
            return status.value(QStringLiteral("running")).toBool() && !status.value(QStringLiteral("degraded")).toBool();
        },
        20000))
        << QJsonDocument(status).toJson().toStdString();
    EXPECT_TRUE(run.portListens());
    // An open port alone does not show that smbd logs anyone in; a listing does.
    EXPECT_EQ(run.on(QStringLiteral("homes"), admin(), QStringLiteral("ls")).exitCode, 0);
}

} // namespace
