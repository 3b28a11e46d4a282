// What the Samba password database costs a change: the real kova-service with its private
// smbd, and pdbedit counted by a wrapper that notes each run and starts the real one.
#include "samba_e2e_support.h"

#include <QStandardPaths>
#include <QTemporaryDir>

using namespace sambatest;

namespace {

// A pdbedit that notes each run's arguments on a line of its own, then runs the real one.
class CountedPdbedit {
public:
    CountedPdbedit() : script_(folder_.filePath(QStringLiteral("pdbedit"))), hook_("KOVA_PDBEDIT", script_.toUtf8().constData())
    {
        const QString real = QStandardPaths::findExecutable(QStringLiteral("pdbedit"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        QFile file(script_);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\nexec '%2' \"$@\"\n")
                       .arg(folder_.filePath(QStringLiteral("runs")), real)
                       .toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // What each run since `from` did: "list", "add <name>", "set <name>", "flags <name>",
    // "delete <name>".
    QStringList runs(int from = 0) const
    {
        QFile file(folder_.filePath(QStringLiteral("runs")));
        file.open(QIODevice::ReadOnly);
        QStringList out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                out << kindOf(QString::fromUtf8(line));
        }
        return out.mid(from);
    }
    int count() const { return runs().size(); }

private:
    static QString kindOf(const QString& line)
    {
        QString user;
        for (const QString& argument : line.split(QLatin1Char(' '))) {
            if (argument.startsWith(QLatin1String("--user=")))
                user = argument.mid(7);
        }
        const QStringList arguments = line.split(QLatin1Char(' '));
        if (arguments.contains(QStringLiteral("-L")))
            return QStringLiteral("list");
        if (arguments.contains(QStringLiteral("-a")))
            return QStringLiteral("add ") + user;
        if (line.contains(QLatin1String("--set-nt-hash=")))
            return QStringLiteral("set ") + user;
        if (arguments.contains(QStringLiteral("-r")))
            return QStringLiteral("flags ") + user;
        if (arguments.contains(QStringLiteral("-x")))
            return QStringLiteral("delete ") + user;
        return line;
    }

    QTemporaryDir folder_;
    QString script_;
    ScopedEnv hook_;
};

QString user(const QString& name, const QString& password = kPassword) { return name + QLatin1Char('%') + password; }

const QString kNewPassword = QStringLiteral("Second-pw-2");

// The service has started whole: SMB answers where it is on, and the API answers a member list
// (which asks SMB about each member) either way.
void waitForTheStart(SambaRun& run, bool smbOn)
{
    const QString admin = run.service().login(kAdmin, kAdminPassword);
    ASSERT_FALSE(admin.isEmpty()) << run.service().output().toStdString();
    if (smbOn) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000)) << run.service().output().toStdString();
    }
    ASSERT_EQ(run.service().get(QStringLiteral("/api/users"), admin).status, 200);
}

// No health tick during the counts: each run counted belongs to the change made.
class SambaPasswordDatabase : public ::testing::Test {
protected:
    const CountedPdbedit pdbedit;
    const SambaEnvironment environment{"600000"};
    SambaRun run;
};

// With SMB on, a start lists the database once; a change writes only what changed in it, and a
// member list runs nothing.
TEST_F(SambaPasswordDatabase, AStartListsItOnceAndAChangeWritesOnlyWhatChanged)
{
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    waitForTheStart(run, true);

    int from = pdbedit.count();
    const Reply created = run.createUser(QStringLiteral("bob"));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    EXPECT_TRUE(created.json().value(QStringLiteral("smbReady")).toBool()) << created.body.toStdString();
    EXPECT_EQ(pdbedit.runs(from), QStringList({"add bob", "set bob"}));
    EXPECT_EQ(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob")).exitCode, 0);

    from = pdbedit.count();
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    EXPECT_EQ(pdbedit.runs(from), QStringList());

    const Reply changed = run.patch("/api/users", {{"username", "bob"}, {"password", kNewPassword}});
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_TRUE(changed.json().value(QStringLiteral("smbReady")).toBool()) << changed.body.toStdString();
    EXPECT_EQ(pdbedit.runs(from), QStringList({"set bob"}));
    EXPECT_EQ(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob", kNewPassword)).exitCode, 0);
    EXPECT_NE(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob")).exitCode, 0);

    // A name the machine refuses is refused over SMB with a password nobody knows: one run.
    from = pdbedit.count();
    const Reply refused = run.createUser(QStringLiteral("ab."));
    ASSERT_EQ(refused.status, 200) << refused.body.toStdString();
    EXPECT_FALSE(refused.json().value(QStringLiteral("smbReady")).toBool()) << refused.body.toStdString();
    EXPECT_EQ(pdbedit.runs(from), QStringList({"add ab."}));
    EXPECT_NE(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("ab.")).exitCode, 0);

    // A start after a kill finds the database as it was left: one listing, nothing written.
    run.service().kill();
    from = pdbedit.count();
    ASSERT_TRUE(run.service().restartAsIs()) << run.service().output().toStdString();
    waitForTheStart(run, true);
    EXPECT_EQ(pdbedit.runs(from), QStringList({"list"}));
    EXPECT_EQ(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob", kNewPassword)).exitCode, 0);
}

// A deleted member leaves the database with his account: his name is never written back with a
// password nobody knows, nor does his password change on the way out.
TEST_F(SambaPasswordDatabase, ADeletedMemberLeavesNothingInIt)
{
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    waitForTheStart(run, true);
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);

    const int from = pdbedit.count();
    const Reply deleted = run.service().request("DELETE", QStringLiteral("/api/users"),
                                                QJsonDocument(QJsonObject{{QStringLiteral("username"), QStringLiteral("bob")}}).toJson(),
                                                run.admin());
    ASSERT_EQ(deleted.status, 200) << deleted.body.toStdString();
    EXPECT_EQ(pdbedit.runs(from), QStringList({"delete bob"}));
    EXPECT_NE(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob")).exitCode, 0);
}

// With SMB off nothing runs; starting it brings the database in line with what was set
// meanwhile, before smbd takes anyone.
TEST_F(SambaPasswordDatabase, NothingRunsWhileSmbIsOff)
{
    const QJsonObject off{{QStringLiteral("enabled"), false}, {QStringLiteral("port"), int(run.port())}};
    ASSERT_TRUE(run.service().start({{QStringLiteral("smb"), off}})) << run.service().output().toStdString();
    waitForTheStart(run, false);
    const QString admin = run.service().login(kAdmin, kAdminPassword);
    EXPECT_EQ(pdbedit.runs(), QStringList());

    const Reply created = run.service().post(QStringLiteral("/api/users"),
                                             {{QStringLiteral("username"), QStringLiteral("bob")},
                                              {QStringLiteral("password"), kPassword},
                                              {QStringLiteral("group"), QStringLiteral("kova_users")}},
                                             admin);
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const Reply changed = run.service().request(
        "PATCH", QStringLiteral("/api/users"),
        QJsonDocument(QJsonObject{{QStringLiteral("username"), QStringLiteral("bob")}, {QStringLiteral("password"), kNewPassword}})
            .toJson(QJsonDocument::Compact),
        admin);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    ASSERT_TRUE(run.service().restartAsIs()) << run.service().output().toStdString();
    waitForTheStart(run, false);
    EXPECT_EQ(pdbedit.runs(), QStringList());

    const QString again = run.service().login(kAdmin, kAdminPassword);
    ASSERT_EQ(controlSmb(run.service(), again, "start").status, 200) << run.service().output().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000)) << run.service().output().toStdString();
    EXPECT_EQ(pdbedit.runs().count(QStringLiteral("list")), 1) << pdbedit.runs().join(QLatin1String(", ")).toStdString();
    EXPECT_EQ(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob", kNewPassword)).exitCode, 0);
    EXPECT_NE(run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user("bob")).exitCode, 0);
    const QJsonArray users = run.service().get(QStringLiteral("/api/users"), again).json().value(QStringLiteral("items")).toArray();
    ASSERT_EQ(users.size(), 2);
    for (const QJsonValue& item : users)
        EXPECT_TRUE(item.toObject().value(QStringLiteral("smbReady")).toBool()) << QJsonDocument(item.toObject()).toJson().toStdString();
}

} // namespace
