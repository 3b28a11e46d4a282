// What SMB makes of an account whose password or name it cannot take: the real kova-service
// with its private smbd, reached with smbclient.
#include "samba_e2e_support.h"
#include "support/small_tmpfs.h"

#include <QJsonArray>

using namespace sambatest;

namespace {

QString user(const QString& name, const QString& password = kPassword) { return name + QLatin1Char('%') + password; }

QJsonObject listedUser(SambaRun& run, const QString& name)
{
    const QJsonArray items = run.service().get(QStringLiteral("/api/users"), run.admin()).json().value(QStringLiteral("items")).toArray();
    for (const QJsonValue& item : items) {
        if (item.toObject().value(QStringLiteral("username")).toString() == name)
            return item.toObject();
    }
    return QJsonObject();
}

bool smbReadyOf(SambaRun& run, const QString& name)
{
    return listedUser(run, name).value(QStringLiteral("smbReady")).toBool();
}

// Where the simulated machine keeps its account file: "Windows" on the test's system drive,
// which holds the data directory.
QString machineFolder(SambaRun& run) { return QFileInfo(run.service().dataDir()).path() + QStringLiteral("/Windows"); }

// Leaves `free` bytes on a filled file system.
bool leaveFree(const SmallFileSystem& disk, qint64 free)
{
    QFile filler(disk.fillerPath());
    return disk.fill() && filler.resize(filler.size() - free);
}

// bob with an SMB password, and the simulated machine's folder on a small disk of its own.
class SambaMachineOnASmallDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machineDisk.mounted());
        ASSERT_TRUE(run.start()) << run.service().output().toStdString();
        ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
        QDir().mkpath(storageRoot() + QStringLiteral("/homes/bob"));
    }

    const SambaEnvironment environment;
    SambaRun run;
    SmallTmpfs machineDisk{machineFolder(run), QStringLiteral("1m")};
};

// The machine's account file could not take the new password (its disk had room for a few
// blocks only), while the household's own account file did: SMB refuses the account from then
// on, never with the old password, also once there is room again and after a restart, until a
// new password reaches it.
TEST_F(SambaMachineOnASmallDisk, ANewPasswordTheMachineCannotTakeNeverLeavesTheOldOneOpen)
{
    auto takes = [&](const QString& password) {
        return run.on(QStringLiteral("homes"), user(QStringLiteral("bob"), password), QStringLiteral("ls")).exitCode == 0;
    };
    auto change = [&](const QString& password) {
        return run.patch("/api/users", {{"username", "bob"}, {"password", password}});
    };
    ASSERT_TRUE(takes(kPassword));

    ASSERT_TRUE(leaveFree(machineDisk, 4096));
    const QString second = QStringLiteral("Second-pw-2");
    const Reply onFull = change(second);
    ASSERT_EQ(onFull.status, 200) << onFull.body.toStdString();
    EXPECT_FALSE(onFull.json().value(QStringLiteral("smbReady")).toBool()) << onFull.body.toStdString();
    EXPECT_FALSE(onFull.json().value(QStringLiteral("warning")).toString().isEmpty());
    auto refusedEverywhere = [&](const char* when) {
        EXPECT_FALSE(takes(kPassword)) << "the old password, " << when;
        EXPECT_FALSE(takes(second)) << "a password smbd never got, " << when;
        EXPECT_FALSE(smbReadyOf(run, QStringLiteral("bob"))) << when;
    };
    refusedEverywhere("on the full disk");
    // A later change refused by the rules leaves the earlier one waiting: the old password stays shut.
    EXPECT_EQ(change(QString()).status, 400);
    refusedEverywhere("after a refused change");

    ASSERT_TRUE(machineDisk.release());
    QTest::qWait(2500); // health ticks
    refusedEverywhere("with room again");
    ASSERT_TRUE(run.service().restartAsIs()) << run.service().output().right(3000).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));
    refusedEverywhere("after a restart");

    // The next password that reaches the machine opens SMB again.
    const QString third = QStringLiteral("Third-pw-3");
    const Reply again = change(third);
    ASSERT_EQ(again.status, 200) << again.body.toStdString();
    EXPECT_TRUE(again.json().value(QStringLiteral("smbReady")).toBool()) << again.body.toStdString();
    EXPECT_TRUE(takes(third));
    EXPECT_FALSE(takes(kPassword));
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    run.service().stop();
}

// No room even for the mark that keeps the old password shut: the change is refused whole.
TEST_F(SambaMachineOnASmallDisk, APasswordChangeThatCannotBeMarkedIsRefusedWhole)
{

    ASSERT_TRUE(machineDisk.fill());
    const Reply refused = run.patch("/api/users", {{"username", "bob"}, {"password", "Second-pw-2"}});
    EXPECT_EQ(refused.status, 500) << refused.body.toStdString();
    EXPECT_EQ(refused.text("error"), QStringLiteral("save_failed"));
    EXPECT_FALSE(run.service().login(QStringLiteral("bob"), QStringLiteral("Second-pw-2")).size() > 0);
    EXPECT_EQ(run.on(QStringLiteral("homes"), user(QStringLiteral("bob")), QStringLiteral("ls")).exitCode, 0);
    ASSERT_TRUE(machineDisk.release());
    run.service().stop();
}

// The marks file damaged by hand while bob's mark stands (it has no copy): it may have named any
// account, so bob's old password stays shut, with an ERROR, until a new one reaches the machine;
// the damaged file is kept aside for a person to look at.
TEST_F(SambaMachineOnASmallDisk, ADamagedMarksFileNeverOpensTheOldPassword)
{
    auto takes = [&](const QString& password) {
        return run.on(QStringLiteral("homes"), user(QStringLiteral("bob"), password), QStringLiteral("ls")).exitCode == 0;
    };
    auto change = [&](const QString& password) {
        return run.patch("/api/users", {{"username", "bob"}, {"password", password}});
    };
    ASSERT_TRUE(leaveFree(machineDisk, 4096));
    const QString second = QStringLiteral("Second-pw-2");
    ASSERT_EQ(change(second).status, 200);
    ASSERT_TRUE(machineDisk.release());
    const QString marks = machineFolder(run) + QStringLiteral("/passwords-pending.json");
    ASSERT_TRUE(QFileInfo::exists(marks));

    run.service().stop();
    QFile damaged(marks);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(damaged.write("{\"x\":"), 5);
    damaged.close();
    ASSERT_TRUE(run.service().restartAsIs()) << run.service().output().right(3000).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));
    EXPECT_FALSE(takes(kPassword)) << "the old password";
    EXPECT_FALSE(takes(second)) << "a password smbd never got";
    EXPECT_FALSE(smbReadyOf(run, QStringLiteral("bob")));
    QFile log(run.service().dataDir() + QStringLiteral("/logs/lumo.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("[ERROR] Cannot read %1 (not JSON); kept aside as %1.bad-").arg(marks)))
        << text.right(3000).toStdString();
    const QStringList aside = QDir(machineFolder(run)).entryList({QStringLiteral("passwords-pending.json.bad-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(machineFolder(run) + QLatin1Char('/') + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"x\":"));

    // The next password that reaches the machine opens SMB again.
    const QString third = QStringLiteral("Third-pw-3");
    const Reply again = change(third);
    ASSERT_EQ(again.status, 200) << again.body.toStdString();
    EXPECT_TRUE(again.json().value(QStringLiteral("smbReady")).toBool()) << again.body.toStdString();
    EXPECT_TRUE(takes(third));
    EXPECT_FALSE(takes(kPassword));
    run.service().stop();
}

// A name Samba would misread has no SMB account: smbReady says so with the reason, and the name
// never gets in as a guest, whatever password comes with it.
TEST(SambaAccounts, ANameSambaCannotServeIsNotReadyAndNeverAGuest)
{
    const SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200); // the guest is offered public once accounts exist
    ASSERT_EQ(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0) << "the guest";

    const QString name = QStringLiteral("john smith");
    const Reply created = run.createUser(name);
    ASSERT_EQ(created.status, 200) << created.body.toStdString() << run.service().output().right(3000).toStdString();
    EXPECT_FALSE(created.json().value(QStringLiteral("smbReady")).toBool()) << created.body.toStdString();
    EXPECT_TRUE(created.json().value(QStringLiteral("warning")).toString().contains(QStringLiteral("separator")))
        << created.body.toStdString();
    EXPECT_FALSE(smbReadyOf(run, name));
    for (const QString& password : {kPassword, QStringLiteral("wrong-password")}) {
        for (const QString& share : {QStringLiteral("public"), QStringLiteral("homes")}) {
            const SmbResult result = run.on(share, user(name, password), QStringLiteral("ls"));
            EXPECT_NE(result.exitCode, 0) << share.toStdString() << " with " << password.toStdString() << ": "
                                          << result.output.toStdString();
        }
    }
    // Everyone else is served as before.
    EXPECT_EQ(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0) << "the guest";
    QDir().mkpath(storageRoot() + QStringLiteral("/homes/bob"));
    const SmbResult bob = run.on(QStringLiteral("homes"), user(QStringLiteral("bob")), QStringLiteral("ls"));
    EXPECT_EQ(bob.exitCode, 0) << bob.output.toStdString();
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    run.service().stop();
}

} // namespace
