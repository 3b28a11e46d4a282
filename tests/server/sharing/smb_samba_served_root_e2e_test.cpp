// SMB says what it serves: a storage root smbd cannot serve that came in while SMB was off, or
// stood in lumo.json from the first start, is refused by the start with the reason and no smbd
// listens; no member is called ready while SMB serves him nothing, and each says why. The real
// kova-service with its private smbd.
#include "samba_e2e_support.h"

#include <QJsonArray>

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

// A root with a '%' written in lumo.json before the first start: SMB's autostart is refused with
// the reason (the status says so and no smbd listens), the Start button too, and nobody is ready.
TEST(SambaServedRoot, ARootInLumoJsonSmbCannotServeIsRefusedAtTheAutostart)
{
    SambaEnvironment environment;
    SambaRun run;
    const QString root = QFileInfo(run.service().dataDir()).absolutePath() + QStringLiteral("/pct%Uroot");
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
