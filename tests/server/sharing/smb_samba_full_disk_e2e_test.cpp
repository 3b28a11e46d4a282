// SMB with its data disk full: the real kova-service with its private smbd whose lasting
// folder (password database, smb.conf, logs) is a small tmpfs filled to its last block.
#include "samba_e2e_support.h"
#include "support/small_tmpfs.h"

using namespace sambatest;

namespace {

QString user(const char* name, const QString& password = kPassword)
{
    return QLatin1String(name) + QLatin1Char('%') + password;
}

// A household with a full disk needs SMB most, to delete files; and when smbd cannot serve,
// the status says so.
TEST(SambaFullDisk, SmbServesWhileTheDataDiskIsFullAndTheStatusTellsWhenItCannot)
{
    const SambaEnvironment environment;
    SambaRun run;
    SmallTmpfs disk(run.sambaDir(), QStringLiteral("16m"));
    ASSERT_TRUE(disk.mounted());
    SmallTmpfs runDisk(QDir::tempPath() + QStringLiteral("/smbt-run-%1").arg(::getpid()), QStringLiteral("32m"));
    ASSERT_TRUE(runDisk.mounted());
    const ScopedEnv runDir("KOVA_SMB_RUN_DIR", runDisk.folder().toUtf8().constData());
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    QDir().mkpath(storageRoot() + QStringLiteral("/homes/bob"));
    QFile victim(storageRoot() + QStringLiteral("/homes/bob/old.bin"));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly) && victim.write("old") == 3);
    victim.close();

    ASSERT_TRUE(disk.fill());
    EXPECT_EQ(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0) << "guest";
    const SmbResult removed = run.on(QStringLiteral("homes"), user("bob"), QStringLiteral("del old.bin"));
    EXPECT_EQ(removed.exitCode, 0) << removed.output.toStdString();
    EXPECT_FALSE(victim.exists());
    QTest::qWait(2500); // health ticks
    QJsonObject status = run.status();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());
    EXPECT_FALSE(status.value(QStringLiteral("degraded")).toBool()) << status.value(QStringLiteral("message")).toString().toStdString();
    // A restart on the full disk serves as well.
    ASSERT_TRUE(run.service().restartAsIs()) << run.service().output().right(3000).toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode == 0; }, 30000))
        << run.service().output().right(5000).toStdString();

    // No room for smbd's own run-time files: it takes connections and drops each one. The last
    // connection's process may still free what it held after the disk is filled: before each
    // try, the disk is filled again.
    ASSERT_TRUE(runDisk.fill());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return runDisk.fill() && run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode != 0; },
        30000))
        << "smbd serves with no room for its run-time files";
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.status().value(QStringLiteral("degraded")).toBool(); }, 30000));
    status = run.status();
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QStringLiteral("smbd")))
        << status.value(QStringLiteral("message")).toString().toStdString();
    runDisk.release();
    run.service().stop();
}

// The password database's folder as a failing disk leaves it: reads go on, writes are refused
// (a read-only bind mount over it, which open files do not keep from going on).
bool freeze(const QString& folder)
{
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), folder, folder}) != 0)
        return false;
    // Busy while smbd or pdbedit holds a file open for writing through the new mount.
    return QTest::qWaitFor(
        [&] {
            return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), folder}) == 0;
        },
        20000);
}

bool thaw(const QString& folder) { return QProcess::execute(QStringLiteral("umount"), {folder}) == 0; }

// A new password reaches SMB or SMB refuses the account: never the old password. On a full
// disk the database takes it in place; where it takes no write at all (as on a failing disk)
// the account stays refused and smbReady false until the database takes its current password,
// which it does by itself once it can, and a restart keeps it so.
TEST(SambaFullDisk, SmbNeverTakesAnOldPasswordAndSmbReadySaysWhetherItTakesTheNewOne)
{
    const SambaEnvironment environment;
    SambaRun run;
    SmallTmpfs disk(run.sambaDir(), QStringLiteral("16m"));
    ASSERT_TRUE(disk.mounted());
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    QDir().mkpath(storageRoot() + QStringLiteral("/homes/bob"));
    ASSERT_EQ(run.on(QStringLiteral("homes"), user("bob"), QStringLiteral("ls")).exitCode, 0);
    auto takes = [&](const QString& password) {
        return run.on(QStringLiteral("homes"), user("bob", password), QStringLiteral("ls")).exitCode == 0;
    };
    auto change = [&](const QString& password) {
        const Reply changed = run.patch("/api/users", {{"username", "bob"}, {"password", password}});
        EXPECT_EQ(changed.status, 200) << changed.body.toStdString();
        return changed.json();
    };

    ASSERT_TRUE(disk.fill());
    const QString second = QStringLiteral("Second-pw-2");
    const QJsonObject onFull = change(second);
    EXPECT_FALSE(takes(kPassword)) << "the old password on a full disk";
    EXPECT_EQ(takes(second), onFull.value(QStringLiteral("smbReady")).toBool()) << QJsonDocument(onFull).toJson().toStdString();
    EXPECT_EQ(takes(second), smbReadyOf(run, QStringLiteral("bob")));

    const QString database = run.sambaDir() + QStringLiteral("/private");
    ASSERT_TRUE(freeze(database));
    const QString third = QStringLiteral("Third-pw-3");
    const QJsonObject onReadOnly = change(third);
    EXPECT_FALSE(onReadOnly.value(QStringLiteral("smbReady")).toBool()) << QJsonDocument(onReadOnly).toJson().toStdString();
    EXPECT_FALSE(onReadOnly.value(QStringLiteral("warning")).toString().isEmpty());
    for (const QString& password : {kPassword, second, third})
        EXPECT_FALSE(takes(password)) << password.toStdString();
    EXPECT_FALSE(smbReadyOf(run, QStringLiteral("bob")));

    ASSERT_TRUE(thaw(database));
    ASSERT_TRUE(disk.release());
    EXPECT_TRUE(QTest::qWaitFor([&] { return takes(third); }, 30000)) << "the mirror never caught up";
    EXPECT_FALSE(takes(second));
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    ASSERT_TRUE(run.service().restartAsIs()) << run.service().output().right(3000).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));
    EXPECT_TRUE(takes(third));
    EXPECT_FALSE(takes(second));
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    run.service().stop();
}

} // namespace
