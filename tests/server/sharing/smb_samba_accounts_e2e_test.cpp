// What SMB makes of an account whose password or name it cannot take, and of one it serves no
// home: the real kova-service with its private smbd, reached with smbclient.
#include "samba_e2e_support.h"
#include "samba_names_fixture.h"
#include "support/small_tmpfs.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace sambatest;

namespace {

QString user(const QString& name, const QString& password = kPassword) { return name + QLatin1Char('%') + password; }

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

    // bob's home opens over SMB with `password`.
    bool takes(const QString& password)
    {
        return run.on(QStringLiteral("homes"), user(QStringLiteral("bob"), password), QStringLiteral("ls")).exitCode == 0;
    }
    Reply change(const QString& password) { return run.patch("/api/users", {{"username", "bob"}, {"password", password}}); }

    // The next password that reaches the machine opens SMB again, and only it.
    void expectTheNextPasswordOpensSmbAgain()
    {
        const QString third = QStringLiteral("Third-pw-3");
        const Reply again = change(third);
        ASSERT_EQ(again.status, 200) << again.body.toStdString();
        EXPECT_TRUE(again.json().value(QStringLiteral("smbReady")).toBool()) << again.body.toStdString();
        EXPECT_TRUE(takes(third));
        EXPECT_FALSE(takes(kPassword));
        EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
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

    expectTheNextPasswordOpensSmbAgain();
    run.service().stop();
}

// No room even for the mark that keeps the old password shut: the change is refused whole.
TEST_F(SambaMachineOnASmallDisk, APasswordChangeThatCannotBeMarkedIsRefusedWhole)
{
    ASSERT_TRUE(machineDisk.fill());
    const Reply refused = change(QStringLiteral("Second-pw-2"));
    EXPECT_EQ(refused.status, 500) << refused.body.toStdString();
    EXPECT_EQ(refused.text("error"), QStringLiteral("save_failed"));
    EXPECT_FALSE(run.service().login(QStringLiteral("bob"), QStringLiteral("Second-pw-2")).size() > 0);
    EXPECT_TRUE(takes(kPassword));
    ASSERT_TRUE(machineDisk.release());
    run.service().stop();
}

// The marks file damaged by hand while bob's mark stands (it has no copy): it may have named any
// account, so bob's old password stays shut, with an ERROR, until a new one reaches the machine;
// the damaged file is kept aside for a person to look at.
TEST_F(SambaMachineOnASmallDisk, ADamagedMarksFileNeverOpensTheOldPassword)
{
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

    expectTheNextPasswordOpensSmbAgain();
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

// A pdbedit that refuses to set fred's password, with a reason of its own, while `refusing()`
// holds, and otherwise runs the real one.
class RefusingPdbedit {
public:
    RefusingPdbedit() : script_(folder_.filePath(QStringLiteral("pdbedit"))), hook_("KOVA_PDBEDIT", script_.toUtf8().constData())
    {
        const QString real = QStandardPaths::findExecutable(QStringLiteral("pdbedit"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        QFile file(script_);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("#!/bin/sh\n"
                                  "case \"$*\" in *--user=fred*--set-nt-hash=*)\n"
                                  "  if [ -e '%1' ]; then echo 'the vault is sealed for fred' >&2; exit 1; fi;;\n"
                                  "esac\n"
                                  "exec '%2' \"$@\"\n")
                       .arg(flag(), real)
                       .toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        setRefusing(true);
    }
    void setRefusing(bool refusing)
    {
        QFile file(flag());
        if (refusing)
            file.open(QIODevice::WriteOnly);
        else
            file.remove();
    }

private:
    QString flag() const { return folder_.filePath(QStringLiteral("refusing")); }

    QTemporaryDir folder_;
    QString script_;
    ScopedEnv hook_;
};

// The member's row of /api/users.
QJsonObject userRow(SambaRun& run, const QString& name)
{
    for (const QJsonValue& item : run.service().get(QStringLiteral("/api/users"), run.admin()).json().value(QStringLiteral("items")).toArray()) {
        if (item.toObject().value(QStringLiteral("username")).toString() == name)
            return item.toObject();
    }
    return QJsonObject();
}

// fred's first password is refused by the password database: he is not ready, and the answer and
// his row name the tool's own reason. Once the tool takes it again, the next change (a quota
// here; no health tick runs) leaves him exactly as a creation that went through: he opens his
// home at once, with no restart.
TEST(SambaAccounts, APasswordRefusedAtTheCreationIsTakenAtTheRetryWithEverythingACreationGives)
{
    RefusingPdbedit pdbedit;
    const SambaEnvironment environment{"600000"};
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 20000));

    const Reply created = run.createUser(QStringLiteral("fred"));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    EXPECT_FALSE(created.json().value(QStringLiteral("smbReady")).toBool(true)) << created.body.toStdString();
    EXPECT_TRUE(created.text("warning").contains(QStringLiteral("the vault is sealed for fred"))) << created.body.toStdString();
    const QJsonObject refused = userRow(run, QStringLiteral("fred"));
    EXPECT_FALSE(refused.value(QStringLiteral("smbReady")).toBool(true));
    EXPECT_TRUE(refused.value(QStringLiteral("smbWarning")).toString().contains(QStringLiteral("the vault is sealed for fred")))
        << QJsonDocument(refused).toJson().toStdString();
    EXPECT_NE(run.on(QStringLiteral("homes"), user(QStringLiteral("fred")), QStringLiteral("ls")).exitCode, 0);

    pdbedit.setRefusing(false);
    const Reply changed = run.patch("/api/users", {{"username", "fred"}, {"quotaBytes", 1e9}});
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_TRUE(changed.json().value(QStringLiteral("smbReady")).toBool()) << changed.body.toStdString();
    const SmbResult home = run.on(QStringLiteral("homes"), user(QStringLiteral("fred")), QStringLiteral("ls"));
    EXPECT_EQ(home.exitCode, 0) << home.output.toStdString();
    const QJsonObject ready = userRow(run, QStringLiteral("fred"));
    EXPECT_TRUE(ready.value(QStringLiteral("smbReady")).toBool()) << QJsonDocument(ready).toJson().toStdString();
    EXPECT_FALSE(ready.contains(QStringLiteral("smbWarning"))) << QJsonDocument(ready).toJson().toStdString();
    run.service().stop();
}

// Ready means what the member can reach: a disabled member (smbd answers ACCOUNT_DISABLED) and
// members of a group without a home are not, and their rows say why; bob, beside them, is. Enabled
// again, carol is ready and opens her home.
TEST(SambaAccounts, ADisabledMemberAndOneWhoseGroupHasNoHomeAreNotReady)
{
    const SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    const struct {
        const char* name;
        const char* group;
        const char* why;    // in the row's smbWarning
        const char* status; // what smbclient gets on homes
    } cases[] = {
        {"carol", "kova_users", "disabled", "NT_STATUS_ACCOUNT_DISABLED"},
        {"alice", "kova_family", "kova_family", "NT_STATUS_BAD_NETWORK_NAME"},
        {"gina", "kova_guests", "kova_guests", "NT_STATUS_BAD_NETWORK_NAME"},
    };
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    for (const auto& c : cases)
        ASSERT_EQ(run.createUser(QLatin1String(c.name), QLatin1String(c.group)).status, 200) << c.name;
    const Reply disabled = run.patch("/api/users", {{"username", "carol"}, {"enabled", false}});
    ASSERT_EQ(disabled.status, 200) << disabled.body.toStdString();
    EXPECT_FALSE(disabled.json().value(QStringLiteral("smbReady")).toBool(true)) << disabled.body.toStdString();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject row = userRow(run, QLatin1String(c.name));
        EXPECT_FALSE(row.value(QStringLiteral("smbReady")).toBool(true)) << QJsonDocument(row).toJson().toStdString();
        EXPECT_TRUE(row.value(QStringLiteral("smbWarning")).toString().contains(QLatin1String(c.why)))
            << QJsonDocument(row).toJson().toStdString();
        const SmbResult home = run.on(QStringLiteral("homes"), user(QLatin1String(c.name)), QStringLiteral("ls"));
        EXPECT_TRUE(home.refused(c.status)) << home.output.toStdString();
    }
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("bob")));
    EXPECT_EQ(run.on(QStringLiteral("homes"), user(QStringLiteral("bob")), QStringLiteral("ls")).exitCode, 0);

    const Reply enabled = run.patch("/api/users", {{"username", "carol"}, {"enabled", true}});
    EXPECT_TRUE(enabled.json().value(QStringLiteral("smbReady")).toBool()) << enabled.body.toStdString();
    EXPECT_TRUE(smbReadyOf(run, QStringLiteral("carol")));
    EXPECT_EQ(run.on(QStringLiteral("homes"), user(QStringLiteral("carol")), QStringLiteral("ls")).exitCode, 0);
    run.service().stop();
}

} // namespace


// Whatever a new member is called, every other caller keeps exactly the access he had, and the
// name itself either works over SMB with its password only, or is not ready, says why, and is
// refused with any password (never let in as a guest).
TEST_F(SambaNames, NoNameChangesAnotherCallersAccessNorGetsInAsAGuest)
{
    const QStringList before = othersAccess();
    const QStringList expected = {
        QStringLiteral("bob@homes: ok"),          QStringLiteral("bob@media: NT_STATUS_ACCESS_DENIED"),
        QStringLiteral("alice@media: ok"),        QStringLiteral("admin@public: ok"),
        QStringLiteral("guest@public: ok"),       QStringLiteral("guest@media: NT_STATUS_ACCESS_DENIED"),
        QStringLiteral("stranger@public: ok"), // taken for a guest
    };
    ASSERT_EQ(before, expected);

    const QStringList names = {
        QStringLiteral("a*b"),       QStringLiteral("+x"),        QStringLiteral("@x"),      QStringLiteral("+kovasmb"),
        QStringLiteral("@kovasmb"),  QStringLiteral("jo\"hn"),    QStringLiteral("p%q"),     QStringLiteral("o'brien"),
        QStringLiteral("ab."),       QStringLiteral("mary jane"), QStringLiteral("a?b"),     QStringLiteral("&x"),
        QStringLiteral("-x"),        QStringLiteral(".dot"),      QStringLiteral("cash$"),   QStringLiteral("a,b"),
        QStringLiteral("a=b"),       QStringLiteral("semi;colon"), QStringLiteral("back`tick"), QStringLiteral("zoë"),
        QStringLiteral("kovanoone"), QStringLiteral("root"),      QStringLiteral("nobody"),  QStringLiteral("kovasmb"),
        QStringLiteral("a:b"),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const Reply created = run_->createUser(name);
        if (created.status != 200) {
            EXPECT_EQ(created.status, 400) << created.body.toStdString();
            continue; // refused whole: nothing of it exists
        }
        const bool ready = created.json().value(QStringLiteral("smbReady")).toBool();
        EXPECT_EQ(smbReadyOf(*run_, name), ready);
        EXPECT_EQ(ready, created.json().value(QStringLiteral("warning")).toString().isEmpty()) << created.body.toStdString();
        if (ready)
            QDir().mkpath(storageRoot() + QStringLiteral("/homes/") + name);
        // The name's own tries and every other caller's, side by side.
        QVector<Probe> probes;
        for (const QString& password : {kPassword, QStringLiteral("wrong-password")}) {
            for (const QString& share : {QStringLiteral("public"), QStringLiteral("homes")}) {
                if (!ready || password != kPassword || share == QLatin1String("homes"))
                    probes.push_back({name, password, share});
            }
        }
        const int own = probes.size();
        probes += othersProbes();
        const QStringList results = outcomes(probes);
        for (int i = 0; i < own; ++i) {
            const Probe& probe = probes[i];
            const QString& result = results[i];
            if (ready && probe.password == kPassword)
                EXPECT_EQ(result, QStringLiteral("ok")) << probe.share.toStdString();
            else
                EXPECT_TRUE(result == QLatin1String("anonymous") || result.startsWith(QLatin1String("NT_STATUS_")))
                    << probe.share.toStdString() << " with " << probe.password.toStdString() << ": " << result.toStdString();
        }
        EXPECT_EQ(accessLines(othersProbes(), results.mid(own)), before);
    }
    const QJsonObject status = run_->status();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());

    // After a restart the names the machine refused are known to SMB again from the first moment.
    ASSERT_TRUE(run_->service().restartAsIs()) << run_->service().output().right(3000).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([] { return run_->portListens(); }, 20000));
    EXPECT_EQ(othersAccess(), before);
    for (const QString& name : {QStringLiteral("a*b"), QStringLiteral("jo\"hn"), QStringLiteral("p%q")}) {
        const QString result = outcome(name, QStringLiteral("wrong-password"), QStringLiteral("public"));
        EXPECT_TRUE(result == QLatin1String("anonymous") || result.startsWith(QLatin1String("NT_STATUS_")))
            << name.toStdString() << ": " << result.toStdString();
    }
}

// Callers without an account, anonymous or taken for a guest, list no accounts, learn none by
// number and look no name or SID up over LSA; a member signed in still does, and the guest
// still opens public by name.
TEST_F(SambaNames, CallersWithoutAnAccountListNoAccounts)
{
    auto rpc = [](const QStringList& who, const QString& command) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("rpcclient"),
                      QStringList{QStringLiteral("-p"), QString::number(run_->port()), QStringLiteral("127.0.0.1")} + who +
                          QStringList{QStringLiteral("-c"), command});
        process.waitForFinished(30000);
        return QString::fromUtf8(process.readAll());
    };
    const QStringList anonymous{QStringLiteral("-N"), QStringLiteral("-U"), QStringLiteral("%")};
    const QStringList guest{QStringLiteral("-U"), QStringLiteral("stranger%any")};
    const QStringList admin{QStringLiteral("-U"), kAdmin + QLatin1Char('%') + kAdminPassword};
    const QString members = rpc(admin, QStringLiteral("enumdomusers"));
    ASSERT_TRUE(members.contains(QStringLiteral("[bob]"))) << members.toStdString();
    // bob's SID, and the domain's, as a member learns them.
    const QString looked = rpc(admin, QStringLiteral("lookupnames bob"));
    const QRegularExpressionMatch sid = QRegularExpression(QStringLiteral("(S-1-5-21-\\d+-\\d+-\\d+)-(\\d+)")).match(looked);
    ASSERT_TRUE(sid.hasMatch()) << looked.toStdString();
    QStringList sids;
    for (int rid = 500; rid <= 501; ++rid)
        sids << sid.captured(1) + QLatin1Char('-') + QString::number(rid);
    for (int rid = 1000; rid <= 1011; ++rid)
        sids << sid.captured(1) + QLatin1Char('-') + QString::number(rid);
    for (int uid = 70000; uid <= 70011; ++uid)
        sids << QStringLiteral("S-1-22-1-") + QString::number(uid);
    ASSERT_TRUE(rpc(admin, QStringLiteral("lookupsids ") + sids.join(QLatin1Char(' '))).contains(QStringLiteral("bob")));
    for (const QStringList& who : {anonymous, guest}) {
        for (const QString& command : {QStringLiteral("enumdomusers"), QStringLiteral("querydispinfo"),
                                       QStringLiteral("queryuser 0x3e9"), QStringLiteral("queryuser 0x3e8"),
                                       QStringLiteral("enumalsgroups builtin"), QStringLiteral("lsaenumsid"),
                                       QStringLiteral("lookupnames admin bob alice nosuchname kovanoone"),
                                       QStringLiteral("lookupsids ") + sids.join(QLatin1Char(' '))}) {
            const QString output = rpc(who, command);
            for (const QString& learnt : {kAdmin, QStringLiteral("bob"), QStringLiteral("alice"), QStringLiteral("kovanoone"),
                                          QStringLiteral("nosuchname"), QStringLiteral("S-1-")})
                EXPECT_FALSE(output.contains(learnt))
                    << who.join(QLatin1Char(' ')).toStdString() << " " << command.left(40).toStdString() << ":\n"
                    << output.toStdString();
        }
    }
    EXPECT_EQ(othersAccess()[4], QStringLiteral("guest@public: ok"));
}
