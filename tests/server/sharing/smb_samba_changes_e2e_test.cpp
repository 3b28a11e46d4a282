// Changes made through the API reach the running smbd as they were answered, and cut nothing
// they do not concern: the real kova-service with its private smbd, smbclient on loopback and
// from a "phone" in a network namespace, 100 MiB copies held in flight across each change.
#include "samba_transfer_support.h"

using namespace sambatest;

namespace {

constexpr int kCopyBytes = 100 * 1024 * 1024;
constexpr qint64 kHoldAt = 16 * 1024 * 1024;

QString user(const char* name, const QString& password = kPassword)
{
    return QLatin1String(name) + QLatin1Char('%') + password;
}

// A copy by `who` on loopback, held at 16 MiB.
std::unique_ptr<HeldCopy> heldCopy(const SambaRun& run, HeldCopy::Way way, const QString& share, const QString& who,
                                   const QString& remote, const QByteArray& bytes)
{
    return std::make_unique<HeldCopy>(way, QStringLiteral("smbclient"),
                                      run.smbArguments({QStringLiteral("//127.0.0.1/") + share}, who), remote, bytes,
                                      kHoldAt, QDir::tempPath());
}

QSet<QString> listeningAddresses(quint16 port)
{
    QSet<QString> addresses;
    const QByteArray portText = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file{QString::fromLatin1(table)};
        file.open(QIODevice::ReadOnly);
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields.at(3) == "0A" && fields.at(1).endsWith(':' + portText))
                addresses.insert(QString::fromLatin1(fields.at(1).left(fields.at(1).indexOf(':'))));
        }
    }
    return addresses;
}

class SambaChanges : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        environment_ = new SambaEnvironment;
        run_ = new SambaRun;
        ASSERT_TRUE(run_->start()) << run_->service().output().toStdString();
        for (const char* name : {"bob", "carol"})
            ASSERT_EQ(run_->createUser(QLatin1String(name)).status, 200) << name;
        bytes_ = new QByteArray(randomBytes(kCopyBytes));
    }
    static void TearDownTestSuite()
    {
        delete run_;
        run_ = nullptr;
        delete environment_;
        environment_ = nullptr;
        delete bytes_;
        bytes_ = nullptr;
    }

    static SambaEnvironment* environment_;
    static SambaRun* run_;
    static QByteArray* bytes_;
};

SambaEnvironment* SambaChanges::environment_ = nullptr;
SambaRun* SambaChanges::run_ = nullptr;
QByteArray* SambaChanges::bytes_ = nullptr;

// Deleting "docs2" ends the connections to docs2, not bob's copies into a folder of his own
// home that happens to be called docs2.
TEST_F(SambaChanges, DeletingAShareEndsOnlyTheConnectionsToThatShare)
{
    ASSERT_EQ(run_->createShare(QStringLiteral("docs2"), QJsonArray{aclEntry("bob", "user", "rw"), aclEntry("carol", "user", "rw")})
                  .status,
              200);
    ASSERT_TRUE(writeFile(stored(QStringLiteral("homes/bob/docs2/source.bin")), *bytes_));
    const QString upload = run_->localFile(QStringLiteral("docs2-note.txt"), "note\n");
    SmbSession carol(*run_, QStringLiteral("docs2"), user("carol"));
    ASSERT_TRUE(carol.put(upload, QStringLiteral("before.txt"), stored(QStringLiteral("docs2/before.txt"))));

    auto put = heldCopy(*run_, HeldCopy::Way::Put, QStringLiteral("homes"), user("bob"), QStringLiteral("docs2\\upload.bin"), *bytes_);
    auto get = heldCopy(*run_, HeldCopy::Way::Get, QStringLiteral("homes"), user("bob"), QStringLiteral("docs2\\source.bin"), *bytes_);
    ASSERT_TRUE(put->held());
    ASSERT_TRUE(get->held());

    const Reply removed = run_->service().request("DELETE", QStringLiteral("/api/shares"), R"({"name":"docs2"})", run_->admin());
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();

    QString putOutput, getOutput;
    EXPECT_TRUE(put->finish(&putOutput)) << putOutput.toStdString();
    EXPECT_TRUE(get->finish(&getOutput)) << getOutput.toStdString();
    EXPECT_TRUE(fileBytes(stored(QStringLiteral("homes/bob/docs2/upload.bin"))) == *bytes_) << "the upload differs";

    carol.send(QStringLiteral("put %1 after.txt").arg(upload));
    const QString output = carol.finish();
    EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("docs2/after.txt")))) << output.toStdString();
}

// smbstatus failing (as it does under load, walking the share entries) must not leave a
// revoked account's connection open: a disabled account, one whose password changed, one that
// lost its write right (smbd fixes that at tree connect, whatever it rereads). Where smbstatus
// fails altogether, the share's connections all end.
TEST_F(SambaChanges, RevokedSessionsEndEvenWhenSmbstatusFails)
{
    ASSERT_EQ(run_->createShare(QStringLiteral("yard"), QJsonArray{aclEntry("bob", "user", "rw"), aclEntry("carol", "user", "rw")})
                  .status,
              200);
    const QString upload = run_->localFile(QStringLiteral("yard-note.txt"), "note\n");
    struct Variant {
        const char* name;
        QByteArray script;
        bool othersGoOn;
    };
    const Variant variants[] = {
        {"crashes listing locks",
         "#!/bin/sh\ncase \" $* \" in *\" -b \"*|*\" -S \"*) exec /usr/bin/smbstatus \"$@\";; esac\n"
         "echo 'share_entry_forall: crashed' >&2\nexit 134\n",
         true},
        {"always fails", "#!/bin/sh\necho 'share_entry_forall: crashed' >&2\nexit 134\n", false},
    };
    struct Revocation {
        const char* name;
        const char* route;
        const char* body;
        const char* undo;
    };
    const Revocation revocations[] = {
        {"disabled", "/api/users", R"({"username":"carol","enabled":false})", R"({"username":"carol","enabled":true})"},
        {"new password", "/api/users", R"({"username":"carol","password":"Carol-new-1"})",
         R"({"username":"carol","password":"pw-Alpha-1"})"},
        {"write right taken", "/api/shares",
         R"({"name":"yard","acl":[{"principal":"bob","type":"user","access":"rw"},{"principal":"carol","type":"user","access":"ro"}]})",
         R"({"name":"yard","acl":[{"principal":"bob","type":"user","access":"rw"},{"principal":"carol","type":"user","access":"rw"}]})"},
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const QString script = QDir::tempPath() + QStringLiteral("/failing-smbstatus-%1.sh").arg(::getpid());
        ASSERT_TRUE(writeFile(script, variant.script));
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The service takes the program's path from its environment: restart it with the hook.
        const ScopedEnv failing("KOVA_SMBSTATUS", script.toUtf8().constData());
        ASSERT_TRUE(run_->service().restartAsIs()) << run_->service().output().toStdString();
        const QString admin = run_->service().login(kAdmin, kAdminPassword);
        ASSERT_TRUE(QTest::qWaitFor([&] { return run_->portListens(); }, 20000));
        for (const Revocation& revocation : revocations) {
            SCOPED_TRACE(revocation.name);
            for (const char* file : {"before.txt", "after.txt", "bob-before.txt", "bob-after.txt"})
                QFile::remove(stored(QStringLiteral("yard/") + QLatin1String(file)));
            SmbSession carol(*run_, QStringLiteral("yard"), user("carol"));
            ASSERT_TRUE(carol.put(upload, QStringLiteral("before.txt"), stored(QStringLiteral("yard/before.txt"))));
            SmbSession bob(*run_, QStringLiteral("yard"), user("bob"));
            ASSERT_TRUE(bob.put(upload, QStringLiteral("bob-before.txt"), stored(QStringLiteral("yard/bob-before.txt"))));

            const Reply revoked = run_->service().request("PATCH", QLatin1String(revocation.route), revocation.body, admin);
            ASSERT_EQ(revoked.status, 200) << revoked.body.toStdString();
            carol.send(QStringLiteral("put %1 after.txt").arg(upload));
            EXPECT_FALSE(QTest::qWaitFor([] { return QFileInfo::exists(stored(QStringLiteral("yard/after.txt"))); }, 3000));
            const QString output = carol.finish();
            EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("yard/after.txt")))) << output.toStdString();
            // Ended, not merely refused: a connection left open goes on listing and reading.
            EXPECT_TRUE(output.contains(QStringLiteral("NT_STATUS_CONNECTION_DISCONNECTED")) ||
                        output.contains(QStringLiteral("NT_STATUS_NETWORK_NAME_DELETED")))
                << output.toStdString();
            if (variant.othersGoOn) {
                EXPECT_TRUE(bob.put(upload, QStringLiteral("bob-after.txt"), stored(QStringLiteral("yard/bob-after.txt"))))
                    << bob.finish().toStdString();
            }
            EXPECT_EQ(run_->service().request("PATCH", QLatin1String(revocation.route), revocation.undo, admin).status, 200);
        }
        QFile::remove(script);
    }
    EXPECT_EQ(occurrences(run_->service().output(), QStringLiteral("may go on")), 0);
}

// A guest's list names the guest shares only; a member's the shares he may open.
TEST_F(SambaChanges, EachCallerIsOfferedOnlyTheSharesHeMayOpen)
{
    ASSERT_EQ(run_->createShare(QStringLiteral("ledger"), QJsonArray{aclEntry("bob", "user", "rw")}).status, 200);
    struct Case {
        const char* who;
        bool ledger;
    };
    const Case cases[] = {{"", false}, {"carol", false}, {"bob", true}};
    for (const Case& c : cases) {
        const QString who = *c.who ? user(c.who) : QString();
        const SmbResult result = run_->smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, who);
        QStringList names;
        for (const QString& line : result.output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("Disk|")))
                names << line.section(QLatin1Char('|'), 1, 1);
        }
        EXPECT_EQ(names.contains(QStringLiteral("ledger")), c.ledger) << c.who << ": " << result.output.toStdString();
        if (!*c.who) {
            // No list at all for a caller without an account; public opens by its name.
            EXPECT_TRUE(names.isEmpty()) << result.output.toStdString();
            EXPECT_FALSE(result.output.contains(QStringLiteral("bob"))) << result.output.toStdString();
            EXPECT_EQ(run_->on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0);
        }
    }
}

// What a member writes or deletes over SMB is found by search (or gone) within seconds, as a
// write through the API is, never only at the next full pass.
TEST_F(SambaChanges, WritesAndDeletesOverSmbReachTheSearchAtOnce)
{
    const QString token = run_->service().login(QStringLiteral("bob"), kPassword);
    ASSERT_FALSE(token.isEmpty());
    // The answer is whole and holds the name, or is whole and does not.
    const auto answersWhole = [&](const char* name, bool present) {
        const QJsonObject answer =
            run_->service().get(QStringLiteral("/api/files/search"), token, QStringLiteral("q=") + QLatin1String(name)).json();
        return answer.value(QStringLiteral("complete")).toBool() && (answer.value(QStringLiteral("itemsTotal")).toInt() > 0) == present;
    };
    // His home has had its first walk.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return run_->service().get(QStringLiteral("/api/files/search"), token, QStringLiteral("q=x")).json().value(QStringLiteral("complete")).toBool();
        },
        20000));
    QTemporaryDir local;
    const QString file = local.path() + QStringLiteral("/local.txt");
    ASSERT_TRUE(writeFile(file, "over smb"));
    const struct {
        const char* what;
        QString commands;
        const char* name;
        bool present;
    } cases[] = {
        {"a put", QStringLiteral("put %1 smb-fresh.txt").arg(file), "smb-fresh", true},
        {"a folder", QStringLiteral("mkdir smb-folder"), "smb-folder", true},
        {"a put into it", QStringLiteral("put %1 smb-folder\\inner-smb.txt").arg(file), "inner-smb", true},
        {"a delete", QStringLiteral("del smb-fresh.txt"), "smb-fresh", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SmbResult result = run_->on(QStringLiteral("homes"), user("bob"), c.commands);
        ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return answersWhole(c.name, c.present); }, 10000));
    }
}

// SMB switched on with the Start button (autostart off) stays switched on through a settings
// save: share changes answered ok reach smbd.
TEST(SambaSwitch, ASettingsSaveKeepsSmbStartedByHandFollowingShareChanges)
{
    const SambaEnvironment environment;
    SambaRun run;
    ServiceRun& service = run.service();
    ASSERT_TRUE(run.startByHand()) << service.output().toStdString();
    const QString admin = run.admin();
    ASSERT_EQ(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0);

    const Reply saved = service.request("PATCH", QStringLiteral("/api/settings"), R"({"serverName":"X"})", admin);
    ASSERT_EQ(saved.status, 200) << saved.body.toStdString();
    const QJsonObject status = smbStatus(service, admin);
    EXPECT_TRUE(status.value(QStringLiteral("enabled")).toBool()) << QJsonDocument(status).toJson().toStdString();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool());

    const Reply closed = service.request("PATCH", QStringLiteral("/api/shares"), R"({"name":"public","allowGuest":false})", admin);
    ASSERT_EQ(closed.status, 200) << closed.body.toStdString();
    EXPECT_NE(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0) << "a guest still reaches public";
    QDir().mkpath(storageRoot() + QStringLiteral("/fresh"));
    const Reply added = service.post(QStringLiteral("/api/shares"),
                                     {{QStringLiteral("name"), QStringLiteral("fresh")},
                                      {QStringLiteral("storagePath"), QStringLiteral("fresh")},
                                      {QStringLiteral("protocols"), QStringLiteral("smb")},
                                      {QStringLiteral("acl"), QJsonArray{aclEntry("admin", "user", "rw")}}},
                                     admin);
    ASSERT_EQ(added.status, 200) << added.body.toStdString();
    EXPECT_EQ(run.on(QStringLiteral("fresh"), kAdmin + QLatin1Char('%') + kAdminPassword, QStringLiteral("ls")).exitCode, 0);
}

// 0.0.0.0 -> 127.0.0.1 -> 0.0.0.0 with bob's loopback copies held in flight each time: the
// phone is cut and refused at once and let in again; loopback copies finish whole; smbd
// listens where the setting says, and the log says why it was restarted.
TEST(SambaBindAddress, SmbdFollowsASavedBindAddressAndCopiesWhereItStaysServedFinish)
{
    const ScopedEnv backend("KOVA_SMB_BACKEND", "samba");
    const ScopedEnv health("KOVA_TEST_SMB_HEALTH_MS", "1000");
    qunsetenv("KOVA_SMB_ADDRESS");
    PhoneNamespace phone;
    ASSERT_TRUE(phone.ok());
    SambaRun run;
    ASSERT_TRUE(run.start({{QStringLiteral("bindAddress"), QStringLiteral("0.0.0.0")}})) << run.service().output().toStdString();
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    const QByteArray bytes = randomBytes(kCopyBytes);
    ASSERT_TRUE(writeFile(stored(QStringLiteral("homes/bob/source.bin")), bytes));
    const QString bob = user("bob");
    auto fromPhone = [&](const QString& commands) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("ip"),
                      phone.command(QStringLiteral("smbclient"),
                                    {QStringLiteral("-p"), QString::number(run.port()), QStringLiteral("-t"), QStringLiteral("5"),
                                     QStringLiteral("//%1/homes").arg(phone.boxAddress()), QStringLiteral("-U"), bob,
                                     QStringLiteral("-c"), commands}));
        process.waitForFinished(60000);
        return SmbResult{process.exitCode(), QString::fromUtf8(process.readAll())};
    };
    auto setBindAddress = [&](const char* address) {
        return run.service().request("PATCH", QStringLiteral("/api/settings"),
                                     QStringLiteral(R"({"bindAddress":"%1"})").arg(QLatin1String(address)).toUtf8(), run.admin());
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return fromPhone(QStringLiteral("ls")).exitCode == 0; }, 20000));

    struct Step {
        const char* address;
        bool phoneServed;
        QSet<QString> listening; // as /proc/net/tcp prints them
    };
    const Step steps[] = {{"127.0.0.1", false, {QStringLiteral("0100007F")}},
                          {"0.0.0.0", true, {QStringLiteral("00000000"), QStringLiteral("00000000000000000000000000000000")}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.address);
        const QString target = QStringLiteral("upload-%1.bin").arg(QLatin1String(step.address));
        auto put = heldCopy(run, HeldCopy::Way::Put, QStringLiteral("homes"), bob, target, bytes);
        auto get = heldCopy(run, HeldCopy::Way::Get, QStringLiteral("homes"), bob, QStringLiteral("source.bin"), bytes);
        ASSERT_TRUE(put->held());
        ASSERT_TRUE(get->held());
        // The phone holds a connection of its own across the change.
        QProcess phoneSession;
        phoneSession.setProcessChannelMode(QProcess::MergedChannels);
        phoneSession.start(QStringLiteral("ip"), phone.command(QStringLiteral("smbclient"),
                                                               {QStringLiteral("-p"), QString::number(run.port()),
                                                                QStringLiteral("//%1/homes").arg(phone.boxAddress()),
                                                                QStringLiteral("-U"), bob}));
        if (!step.phoneServed) {
            ASSERT_TRUE(phoneSession.waitForStarted(10000));
        }

        const Reply saved = setBindAddress(step.address);
        ASSERT_EQ(saved.status, 200) << saved.body.toStdString() << run.service().output().right(4000).toStdString();
        if (!step.phoneServed) {
            // Cut and refused at once, while bob's copies are still held.
            EXPECT_NE(fromPhone(QStringLiteral("ls")).exitCode, 0) << "the phone still reaches smbd";
            phoneSession.write("ls\n");
            phoneSession.closeWriteChannel();
            // Its client may go on trying to reach the address; what it printed is what counts.
            if (!phoneSession.waitForFinished(30000)) {
                phoneSession.kill();
                phoneSession.waitForFinished(5000);
            }
            EXPECT_FALSE(phoneSession.readAll().contains("source.bin")) << "the phone's open connection still lists";
        } else {
            QTest::qWait(3000); // several health ticks
            phoneSession.kill();
            phoneSession.waitForFinished(5000);
        }
        QString putOutput, getOutput;
        EXPECT_TRUE(put->finish(&putOutput)) << putOutput.toStdString();
        EXPECT_TRUE(get->finish(&getOutput)) << getOutput.toStdString();
        EXPECT_TRUE(fileBytes(stored(QStringLiteral("homes/bob/") + target)) == bytes) << "the upload differs";

        EXPECT_TRUE(QTest::qWaitFor([&] { return listeningAddresses(run.port()) == step.listening; }, 30000))
            << QStringList(listeningAddresses(run.port()).values()).join(QLatin1Char(',')).toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return (fromPhone(QStringLiteral("ls")).exitCode == 0) == step.phoneServed; }, 30000));
        EXPECT_EQ(run.on(QStringLiteral("homes"), bob, QStringLiteral("ls")).exitCode, 0);
    }
    // The log says what was restarted and why, once per change, and never that smbd had died.
    auto told = [&](const char* text) { return occurrences(run.service().output(), QLatin1String(text)); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return told("smbd restarted to listen on every address") == 1; }, 10000));
    EXPECT_EQ(told("smbd restarted to listen on 127.0.0.1"), 1);
    EXPECT_EQ(told("was not serving"), 0);
}

} // namespace
