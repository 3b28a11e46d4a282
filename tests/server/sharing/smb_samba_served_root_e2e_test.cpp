// SMB says what it serves: a storage root smbd cannot serve that came in while SMB was off, or
// stood in lumo.json from the first start, is refused by the start with the reason and no smbd
// listens, and one whose link comes to lead where smbd cannot serve is told at the health tick;
// no member is called ready while SMB serves him nothing, and each says why. The real
// kova-service with its private smbd.
#include "samba_e2e_support.h"

#include <QJsonArray>

#include <sys/stat.h>
#include <unistd.h>

using namespace sambatest;

namespace {

QString describe(const Reply& reply) { return QString::number(reply.status) + QLatin1Char(' ') + QString::fromUtf8(reply.body); }

// The member's row of /api/users.
QJsonObject userRow(SambaRun& run, const QString& name)
{
    for (const QJsonValue& item : run.service().get(QStringLiteral("/api/users"), run.admin()).json().value(QStringLiteral("items")).toArray()) {
        if (item.toObject().value(QStringLiteral("username")).toString() == name)
            return item.toObject();
    }
    return QJsonObject();
}

// Every member's row says he is not ready, and why, naming `reason` where it is given.
void expectNobodyReady(SambaRun& run, const QString& reason = QString())
{
    for (const QString& name : {QStringLiteral("bob"), kAdmin}) {
        const QJsonObject row = userRow(run, name);
        ASSERT_FALSE(row.isEmpty()) << name.toStdString();
        EXPECT_FALSE(row.value(QStringLiteral("smbReady")).toBool(true)) << name.toStdString();
        const QString warning = row.value(QStringLiteral("smbWarning")).toString();
        EXPECT_FALSE(warning.isEmpty()) << name.toStdString();
        if (!reason.isEmpty())
            EXPECT_TRUE(warning.contains(reason)) << name.toStdString() << ": " << warning.toStdString() << " / " << reason.toStdString();
    }
}

// A start of SMB that must be refused for the root: it says it failed, and why.
void expectStartRefused(SambaRun& run, const QString& root)
{
    const Reply started = controlSmb(run.service(), run.admin(), "start");
    EXPECT_EQ(started.status, 200) << describe(started).toStdString();
    EXPECT_FALSE(started.json().value(QStringLiteral("ok")).toBool(true)) << describe(started).toStdString();
    EXPECT_FALSE(started.json().value(QStringLiteral("running")).toBool(true)) << describe(started).toStdString();
    const QString error = started.text("error");
    EXPECT_TRUE(error.contains(root) && error.contains(QStringLiteral("存储目录无法用于 SMB"))) << describe(started).toStdString();
    EXPECT_FALSE(run.status().value(QStringLiteral("running")).toBool(true));
    EXPECT_FALSE(run.portListens());
}

} // namespace

// SMB stopped, every member is told SMB serves him nothing. A root with two blanks in a row,
// taken while SMB was off, is refused by the next start with the reason; smbd is not started,
// and nobody is called ready. Back on a root smbd can serve, the start serves bob his home.
TEST(SambaServedRoot, ARootTakenWhileSmbWasOffIsRefusedByTheStart)
{
    SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    ASSERT_TRUE(smbReadyOf(run, QStringLiteral("bob")));

    ASSERT_EQ(controlSmb(run.service(), run.admin(), "stop").status, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !run.portListens(); }, 20000));
    expectNobodyReady(run, QStringLiteral("SMB"));

    const QString oldRoot = storageRoot();
    const QString offRoot = QFileInfo(oldRoot).path() + QStringLiteral("/off  root");
    const Reply moved = run.patch("/api/settings", {{"storageRoot", offRoot}, {"confirmStorageMigrate", true}});
    ASSERT_EQ(moved.status, 200) << describe(moved).toStdString();
    expectStartRefused(run, offRoot);
    expectNobodyReady(run, offRoot);

    const Reply back = run.patch("/api/settings", {{"storageRoot", oldRoot}, {"confirmStorageMigrate", true}});
    ASSERT_EQ(back.status, 200) << describe(back).toStdString();
    const Reply started = controlSmb(run.service(), run.admin(), "start");
    EXPECT_TRUE(started.json().value(QStringLiteral("ok")).toBool()) << describe(started).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    EXPECT_EQ(run.on(QStringLiteral("homes"), QStringLiteral("bob%") + kPassword, QStringLiteral("ls")).exitCode, 0);
}

// A root written in lumo.json before the first start that smbd cannot serve: one with a '%', and
// one through a link to a folder whose name is not UTF-8. SMB's autostart is refused with the
// reason (the status says so and no smbd listens), the Start button too, and nobody is ready.
TEST(SambaServedRoot, ARootInLumoJsonSmbCannotServeIsRefusedAtTheAutostart)
{
    SambaEnvironment environment;
    for (const char* kind : {"percent", "link"}) {
        SCOPED_TRACE(kind);
        SambaRun run;
        const QString parent = QFileInfo(run.service().dataDir()).absolutePath();
        QString root = parent + QStringLiteral("/pct%Uroot");
        if (QLatin1String(kind) == QLatin1String("link")) {
            const QByteArray bytes = QFile::encodeName(parent);
            ASSERT_EQ(::mkdir((bytes + "/Disk-M\xfasica").constData(), 0755), 0);
            ASSERT_EQ(::symlink((bytes + "/Disk-M\xfasica").constData(), (bytes + "/disk").constData()), 0);
            root = parent + QStringLiteral("/disk/kova");
        }
        ASSERT_TRUE(run.start({{QStringLiteral("storageRoot"), root}})) << run.service().output().toStdString();
        const QJsonObject status = run.status();
        EXPECT_FALSE(status.value(QStringLiteral("running")).toBool(true)) << QJsonDocument(status).toJson().toStdString();
        EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(root)) << QJsonDocument(status).toJson().toStdString();
        EXPECT_FALSE(run.portListens());

        const Reply created = run.createUser(QStringLiteral("bob"));
        ASSERT_EQ(created.status, 200) << describe(created).toStdString();
        EXPECT_FALSE(created.json().value(QStringLiteral("smbReady")).toBool(true)) << describe(created).toStdString();
        EXPECT_TRUE(created.text("warning").contains(root)) << describe(created).toStdString() << " / " << root.toStdString();
        expectNobodyReady(run, root);
        expectStartRefused(run, root);
        run.service().stop();
    }
}

// A share's folder, then the storage root, reached through a link that comes to lead to a folder
// whose name is not UTF-8 while SMB runs: the next health tick takes the share out with the
// reason, and for the root says SMB is degraded with the reason and calls nobody ready; no
// connection brings smbd down. Once the root's link leads back, the tick serves everyone again.
TEST(SambaServedRoot, ARootWhoseLinkComesToLeadWhereSmbCannotServeIsToldAtTheTick)
{
    SambaEnvironment environment;
    SambaRun run;
    const QByteArray parent = QFile::encodeName(QFileInfo(run.service().dataDir()).absolutePath());
    const QByteArray good = parent + "/Disk-Musica";
    const QByteArray bad = parent + "/Disk-M\xfasica";
    const QByteArray link = parent + "/disk";
    ASSERT_EQ(::mkdir(good.constData(), 0755), 0);
    ASSERT_EQ(::symlink(good.constData(), link.constData()), 0);
    // The folder keeps its contents, only its name and the link change.
    const auto leadTo = [&](const QByteArray& from, const QByteArray& to) {
        const QByteArray fresh = link + ".new";
        return ::rename(from.constData(), to.constData()) == 0 && ::symlink(to.constData(), fresh.constData()) == 0
               && ::rename(fresh.constData(), link.constData()) == 0;
    };
    const QString root = QFile::decodeName(link) + QStringLiteral("/kova");
    ASSERT_TRUE(run.start({{QStringLiteral("storageRoot"), root}})) << run.service().output().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    const QString bob = QStringLiteral("bob%") + kPassword;
    ASSERT_EQ(run.on(QStringLiteral("homes"), bob, QStringLiteral("ls")).exitCode, 0);
    ASSERT_TRUE(smbReadyOf(run, QStringLiteral("bob")));

    // A share's folder whose link comes to lead there: the tick takes the share out with the
    // reason, and bob keeps his home.
    const QByteArray rootBytes = QFile::encodeName(root);
    ASSERT_EQ(::mkdir((rootBytes + "/den-real").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((rootBytes + "/old\xe9" "den").constData(), 0755), 0);
    ASSERT_EQ(::symlink("den-real", (rootBytes + "/den").constData()), 0);
    const Reply den = run.service().post(QStringLiteral("/api/shares"),
                                         {{QStringLiteral("name"), QStringLiteral("den")},
                                          {QStringLiteral("storagePath"), QStringLiteral("den")},
                                          {QStringLiteral("protocols"), QStringLiteral("smb")},
                                          {QStringLiteral("acl"), QJsonArray{aclEntry("kova_users", "group", "rw")}}},
                                         run.admin());
    ASSERT_EQ(den.status, 200) << describe(den).toStdString();
    ASSERT_EQ(run.on(QStringLiteral("den"), bob, QStringLiteral("ls")).exitCode, 0);
    ASSERT_EQ(::symlink("old\xe9" "den", (rootBytes + "/den.new").constData()), 0);
    ASSERT_EQ(::rename((rootBytes + "/den.new").constData(), (rootBytes + "/den").constData()), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.status().value(QStringLiteral("message")).toString().contains(QStringLiteral("UTF-8")); },
                                20000))
        << QJsonDocument(run.status()).toJson().toStdString();
    EXPECT_TRUE(run.status().value(QStringLiteral("degraded")).toBool());
    const SmbResult lost = run.on(QStringLiteral("den"), bob, QStringLiteral("ls"));
    EXPECT_TRUE(lost.refused("NT_STATUS_BAD_NETWORK_NAME")) << lost.output.toStdString();
    EXPECT_EQ(run.on(QStringLiteral("homes"), bob, QStringLiteral("ls")).exitCode, 0);
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    const Reply gone = run.service().request("DELETE", QStringLiteral("/api/shares"), R"({"name":"den"})", run.admin());
    ASSERT_EQ(gone.status, 200) << describe(gone).toStdString();
    ASSERT_FALSE(run.status().value(QStringLiteral("degraded")).toBool(true)) << QJsonDocument(run.status()).toJson().toStdString();

    ASSERT_TRUE(leadTo(good, bad));
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.status().value(QStringLiteral("degraded")).toBool(); }, 20000))
        << QJsonDocument(run.status()).toJson().toStdString();
    const QJsonObject status = run.status();
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QStringLiteral("UTF-8")))
        << QJsonDocument(status).toJson().toStdString();
    expectNobodyReady(run, QStringLiteral("UTF-8"));
    const int smbd = run.smbdPid();
    for (const char* share : {"homes", "public"}) {
        const SmbResult result = run.on(QLatin1String(share), bob, QStringLiteral("ls"));
        EXPECT_NE(result.exitCode, 0) << share;
        EXPECT_FALSE(result.refused("NT_STATUS_CONNECTION_DISCONNECTED")) << share << ": " << result.output.toStdString();
    }
    EXPECT_EQ(run.smbdPid(), smbd);

    ASSERT_TRUE(leadTo(bad, good));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !run.status().value(QStringLiteral("degraded")).toBool(true); }, 20000))
        << QJsonDocument(run.status()).toJson().toStdString();
    EXPECT_TRUE(run.status().value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    const SmbResult home = run.on(QStringLiteral("homes"), bob, QStringLiteral("ls"));
    EXPECT_EQ(home.exitCode, 0) << home.output.toStdString();
    run.service().stop();
}

// A workgroup smb.conf would misread, written in lumo.json: smbd is given WORKGROUP, and the status
// names that, never the refused text.
TEST(SambaServedRoot, AStoredWorkgroupSmbCannotHoldIsNotShownAsInUse)
{
    SambaEnvironment environment;
    SambaRun run;
    const QJsonObject smb{{QStringLiteral("enabled"), true}, {QStringLiteral("port"), int(run.port())},
                          {QStringLiteral("workgroup"), QStringLiteral("HOME\nGROUP")}};
    ASSERT_TRUE(run.service().start({{QStringLiteral("smb"), smb}})) << run.service().output().toStdString();
    const QString admin = run.service().login(kAdmin, kAdminPassword);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));
    EXPECT_EQ(smbStatus(run.service(), admin).value(QStringLiteral("workgroup")).toString(), QStringLiteral("WORKGROUP"));
}
