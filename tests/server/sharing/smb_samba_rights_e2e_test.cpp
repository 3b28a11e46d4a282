// Who reaches what over SMB, end to end: the real kova-service with its private smbd, changed
// through the API while smbclient is connected. A disabled account stays out, a home is its
// owner's alone, and rights taken away end the connections that held them, and only those.
#include "samba_e2e_support.h"

using namespace sambatest;

namespace {

// The name%password form smbclient takes as one argument: user("carol", "Second-pw-2") gives
// carol%Second-pw-2. Without a second argument it uses kPassword, which stops working for a member
// once a test has changed his password.
QString user(const char* name, const QString& password = kPassword)
{
    return QLatin1String(name) + QLatin1Char('%') + password;
}

// Replaces the file with exactly these bytes and reports whether the whole write was taken. The
// QFile closes as it goes out of scope, so the bytes are flushed before the caller starts
// smbclient on the path.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    // The result is not checked here: if the folder can't be made, the open below fails and the
    // caller gets false.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// One service is shared by the tests of this suite, so what a test changes stays changed for the
// next. Carol ends the first test with another password, and bob ends the last one with read-only
// rights on kin. A new test should use members and shares that the others leave alone, or set up
// its own.
class SambaRights : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment comes before the run and is deleted after it, so it is in place for as
        // long as the service lives.
        environment_ = new SambaEnvironment;
        run_ = new SambaRun;
        ASSERT_TRUE(run_->start()) << run_->service().output().toStdString();
        for (const char* name : {"alice", "bob", "carol", "dave", "erin"})
            ASSERT_EQ(run_->createUser(QLatin1String(name)).status, 200) << name;
        // One member for each case of RightsTakenAwayEndTheConnectionsThatHeldThem, since each
        // case uses its member up: frank is deleted, gina disabled, hank gets another password and
        // ivan changes group.
        for (const char* name : {"frank", "gina", "hank", "ivan"})
            ASSERT_EQ(run_->createUser(QLatin1String(name), QStringLiteral("kova_family")).status, 200) << name;
        // crew is granted to the group alone, so leaving kova_family is enough to lose it. kin and
        // den name their members one by one, which lets a test change one person's right and keep
        // another's.
        ASSERT_EQ(run_->createShare(QStringLiteral("crew"), QJsonArray{aclEntry("kova_family", "group", "rw")}).status, 200);
        ASSERT_EQ(run_->createShare(QStringLiteral("kin"), QJsonArray{aclEntry("alice", "user", "rw"), aclEntry("bob", "user", "rw")})
                      .status,
                  200);
        ASSERT_EQ(run_->createShare(QStringLiteral("den"), QJsonArray{aclEntry("bob", "user", "rw"), aclEntry("carol", "user", "rw")})
                      .status,
                  200);
        // The local source for the uploads in these tests; they differ only in the name the file
        // gets on the share.
        upload_ = run_->localFile(QStringLiteral("rights-upload.txt"), "planted\n");
    }
    // Runs after a setup that stopped halfway too: deleting a pointer that is still null does
    // nothing.
    static void TearDownTestSuite()
    {
        delete run_;
        run_ = nullptr;
        delete environment_;
        environment_ = nullptr;
    }

    // Where a file of a share lies on disk, for example "den/w.txt" under the storage root. Tests
    // look there to see whether an upload really landed, rather than rely on what smbclient
    // printed.
    static QString stored(const QString& relative) { return storageRoot() + QLatin1Char('/') + relative; }

    // Pointers, so that the service starts in SetUpTestSuite and not during static initialisation,
    // before main.
    static SambaEnvironment* environment_;
    static SambaRun* run_;
    static QString upload_;
};

SambaEnvironment* SambaRights::environment_ = nullptr;
SambaRun* SambaRights::run_ = nullptr;
QString SambaRights::upload_;

TEST_F(SambaRights, ADisabledAccountIsRefusedUntilEnabledAgain)
{
    // Planted on disk directly, so the read below depends on carol's access and not on an earlier
    // upload.
    ASSERT_TRUE(writeFile(stored(QStringLiteral("den/diary.txt")), "dear diary\n"));
    const QString carol = user("carol");
    // The same read works before the change; otherwise the refusal further down could have some
    // other cause.
    ASSERT_EQ(run_->on(QStringLiteral("den"), carol, QStringLiteral("get diary.txt /dev/null")).exitCode, 0);

    ASSERT_EQ(run_->patch("/api/users", {{"username", "carol"}, {"enabled", false}}).status, 200);
    // Reading and writing are both tried in one smbclient run, with the commands split by the
    // semicolon.
    const SmbResult refused = run_->on(QStringLiteral("den"), carol,
                                       QStringLiteral("get diary.txt /dev/null; put %1 w.txt").arg(upload_));
    // The exact status matters: a wrong password would also keep her out, but with a different
    // answer.
    EXPECT_TRUE(refused.refused("NT_STATUS_ACCOUNT_DISABLED")) << refused.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("den/w.txt"))));
    EXPECT_FALSE(run_->service().output().contains("pdbedit could not")) << run_->service().output().toStdString();

    // A new password for a disabled account does not let it in either.
    ASSERT_EQ(run_->patch("/api/users", {{"username", "carol"}, {"password", "Second-pw-2"}}).status, 200);
    // Signs in with the new password, so an outdated one can't be the reason for the refusal.
    EXPECT_TRUE(run_->on(QStringLiteral("den"), user("carol", QStringLiteral("Second-pw-2")), QStringLiteral("ls"))
                    .refused("NT_STATUS_ACCOUNT_DISABLED"));

    ASSERT_EQ(run_->patch("/api/users", {{"username", "carol"}, {"enabled", true}}).status, 200);
    // The password set while the account was disabled is the one that works now, so it was stored
    // then and enabling did not bring the old one back.
    const SmbResult back = run_->on(QStringLiteral("den"), user("carol", QStringLiteral("Second-pw-2")),
                                    QStringLiteral("get diary.txt /dev/null"));
    EXPECT_EQ(back.exitCode, 0) << back.output.toStdString();
}

TEST_F(SambaRights, EachMemberReachesOnlyHisOwnHome)
{
    ASSERT_TRUE(writeFile(stored(QStringLiteral("homes/dave/diary.txt")), "dave's\n"));
    ASSERT_TRUE(writeFile(stored(QStringLiteral("homes/bob/own.txt")), "bob's\n"));
    const QString bob = user("bob");

    // "homes" must open as bob's own folder. If it opened the parent of the homes, the listing
    // would show dave's folder and not own.txt.
    const SmbResult listing = run_->on(QStringLiteral("homes"), bob, QStringLiteral("ls"));
    EXPECT_EQ(listing.exitCode, 0) << listing.output.toStdString();
    EXPECT_TRUE(listing.output.contains(QStringLiteral("own.txt"))) << listing.output.toStdString();
    EXPECT_FALSE(listing.output.contains(QStringLiteral("dave"))) << listing.output.toStdString();

    struct Case {
        const char* share;
        QString commands;
    };
    // Ways from bob's login to dave's home: a path below his own home, a step up with "..", and
    // dave's name used as a share. The upper-case spelling is there because SMB share names ignore
    // case.
    const Case cases[] = {
        {"homes", QStringLiteral("get dave\\diary.txt /dev/null")},
        {"homes", QStringLiteral("get ..\\dave\\diary.txt /dev/null")},
        {"homes", QStringLiteral("put %1 dave\\planted.txt").arg(upload_)},
        {"dave", QStringLiteral("get diary.txt /dev/null")},
        {"dave", QStringLiteral("put %1 planted.txt").arg(upload_)},
        {"DAVE", QStringLiteral("ls")},
    };
    for (const Case& c : cases) {
        const SmbResult result = run_->on(QLatin1String(c.share), bob, c.commands);
        // Any NT status will do, because the routes fail at different points: some at connecting
        // to the share, others at opening the path.
        EXPECT_TRUE(result.output.contains(QStringLiteral("NT_STATUS_"))) << c.share << " " << c.commands.toStdString()
                                                                           << "\n" << result.output.toStdString();
    }
    // The two places a stray upload could land: in dave's home, or in the folder above it if a
    // share were rooted too high.
    EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("homes/dave/planted.txt"))));
    EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("homes/planted.txt"))));

    // His own home, under "homes" or his name, is his to write.
    EXPECT_EQ(run_->on(QStringLiteral("homes"), bob, QStringLiteral("put %1 mine.txt").arg(upload_)).exitCode, 0);
    // Ties the share to the disk: an upload to "homes" as bob belongs in homes/bob.
    EXPECT_TRUE(QFileInfo::exists(stored(QStringLiteral("homes/bob/mine.txt"))));
    EXPECT_EQ(run_->on(QStringLiteral("bob"), bob, QStringLiteral("get own.txt /dev/null")).exitCode, 0);

    // The list offers his own home and no one else's.
    const QStringList listed = run_->listedShares(bob);
    EXPECT_TRUE(listed.contains(QStringLiteral("bob"))) << listed.join(QLatin1Char(',')).toStdString();
    for (const char* other : {"alice", "carol", "dave", "admin"})
        EXPECT_FALSE(listed.contains(QLatin1String(other))) << other;
    // An administrator has his own home there too, and not the others'.
    EXPECT_TRUE(run_->on(QStringLiteral("dave"), kAdmin + QLatin1Char('%') + kAdminPassword, QStringLiteral("ls"))
                    .output.contains(QStringLiteral("NT_STATUS_ACCESS_DENIED")));
    EXPECT_EQ(run_->on(QStringLiteral("homes"), kAdmin + QLatin1Char('%') + kAdminPassword, QStringLiteral("ls")).exitCode, 0);
}

// Each change takes a right away from one member while his smbclient stays connected: the
// connection ends, so the next upload in it fails.
TEST_F(SambaRights, RightsTakenAwayEndTheConnectionsThatHeldThem)
{
    // The change is a function, so it runs only once the member's session is open and has been
    // shown to work.
    struct Case {
        const char* name;
        const char* member;
        std::function<Reply()> change;
    };
    const Case cases[] = {
        {"deleted", "frank",
         [] { return run_->service().request("DELETE", QStringLiteral("/api/users"), R"({"username":"frank"})", run_->admin()); }},
        {"disabled", "gina", [] { return run_->patch("/api/users", {{"username", "gina"}, {"enabled", false}}); }},
        {"new password", "hank", [] { return run_->patch("/api/users", {{"username", "hank"}, {"password", "Other-pw-3"}}); }},
        {"left the group", "ivan", [] { return run_->patch("/api/users", {{"username", "ivan"}, {"group", "kova_users"}}); }},
    };
    for (const Case& c : cases) {
        // Names carry the member, as in frank-before.txt and frank-after.txt, so a file left by
        // one case can't decide the check of another.
        const QString before = QStringLiteral("%1-before.txt").arg(QLatin1String(c.member));
        const QString after = QStringLiteral("%1-after.txt").arg(QLatin1String(c.member));
        SmbSession session(*run_, QStringLiteral("crew"), user(c.member));
        // Proves the session is connected and may write, so the later failure comes from the
        // change.
        ASSERT_TRUE(session.put(upload_, before, stored(QStringLiteral("crew/") + before))) << c.name;
        const Reply changed = c.change();
        ASSERT_EQ(changed.status, 200) << c.name << " " << changed.body.toStdString();
        // Sent without expecting success, unlike put above; the outcome is read from the disk and
        // from the output finish() returns.
        session.send(QStringLiteral("put %1 %2").arg(upload_, after));
        const QString output = session.finish();
        EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("crew/") + after))) << c.name << "\n" << output.toStdString();
        // A disconnect, not an access error: the connection itself must have ended, rather than
        // this one write having been refused.
        EXPECT_TRUE(output.contains(QStringLiteral("NT_STATUS_CONNECTION_DISCONNECTED"))) << c.name << "\n"
                                                                                         << output.toStdString();
    }
}

TEST_F(SambaRights, AChangeThatTakesNothingAwayLeavesConnectionsAlone)
{
    // Bob holds two connections to different shares, which shows whether losing a right on kin
    // also costs him den.
    SmbSession alice(*run_, QStringLiteral("kin"), user("alice"));
    SmbSession bob(*run_, QStringLiteral("kin"), user("bob"));
    SmbSession bobDen(*run_, QStringLiteral("den"), user("bob"));
    ASSERT_TRUE(alice.put(upload_, QStringLiteral("a1.txt"), stored(QStringLiteral("kin/a1.txt"))));
    ASSERT_TRUE(bob.put(upload_, QStringLiteral("b1.txt"), stored(QStringLiteral("kin/b1.txt"))));
    ASSERT_TRUE(bobDen.put(upload_, QStringLiteral("h1.txt"), stored(QStringLiteral("den/h1.txt"))));

    // carol is added, reading: nobody lost anything.
    ASSERT_EQ(run_->patch("/api/shares", {{"name", "kin"},
                                          {"acl", QJsonArray{aclEntry("alice", "user", "rw"), aclEntry("bob", "user", "rw"),
                                                             aclEntry("carol", "user", "ro")}}})
                  .status,
              200);
    EXPECT_TRUE(alice.put(upload_, QStringLiteral("a2.txt"), stored(QStringLiteral("kin/a2.txt"))));
    EXPECT_TRUE(bob.put(upload_, QStringLiteral("b2.txt"), stored(QStringLiteral("kin/b2.txt"))));

    // bob may only read from now on: his connection to kin ends; alice's and his other one go on.
    ASSERT_EQ(run_->patch("/api/shares", {{"name", "kin"},
                                          {"acl", QJsonArray{aclEntry("alice", "user", "rw"), aclEntry("bob", "user", "ro"),
                                                             aclEntry("carol", "user", "ro")}}})
                  .status,
              200);
    // The connections that should survive are tried right after the change and before bob's lost
    // one.
    EXPECT_TRUE(alice.put(upload_, QStringLiteral("a3.txt"), stored(QStringLiteral("kin/a3.txt"))));
    EXPECT_TRUE(bobDen.put(upload_, QStringLiteral("h3.txt"), stored(QStringLiteral("den/h3.txt"))));
    bob.send(QStringLiteral("put %1 b3.txt").arg(upload_));
    const QString bobOutput = bob.finish();
    EXPECT_FALSE(QFileInfo::exists(stored(QStringLiteral("kin/b3.txt"))));
    EXPECT_TRUE(bobOutput.contains(QStringLiteral("NT_STATUS_CONNECTION_DISCONNECTED"))) << bobOutput.toStdString();
    // The output is checked for errors of any kind, so a brief drop during either change would
    // show too.
    for (SmbSession* kept : {&alice, &bobDen}) {
        const QString output = kept->finish();
        EXPECT_FALSE(output.contains(QStringLiteral("NT_STATUS_"))) << output.toStdString();
    }
    // What is left of bob's rights still works on a new connection.
    EXPECT_EQ(run_->on(QStringLiteral("kin"), user("bob"), QStringLiteral("get a1.txt /dev/null")).exitCode, 0);
}

// Shares written into shares.json by hand (or by an older version) with folders outside the
// storage root are not served, whatever the record says.
TEST(SambaFolders, ARecordOutsideTheStorageRootIsNotServed)
{
    // Has its own environment and service, because shares.json must be in place before the service
    // first starts.
    SambaEnvironment environment;
    SambaRun run;
    const QString data = run.service().dataDir();
    QDir().mkpath(storageRoot() + QStringLiteral("/docs"));
    auto record = [](const QString& name, const QString& path, const QJsonArray& acl, bool guest) {
        return QJsonObject{{QStringLiteral("name"), name},       {QStringLiteral("path"), path},
                           {QStringLiteral("protocols"), QStringLiteral("smb")},
                           {QStringLiteral("allowGuest"), guest}, {QStringLiteral("acl"), acl}};
    };
    // Each group may enter and guests are allowed, so the path is the only thing that can keep a
    // share from being served.
    const QJsonArray everyone{aclEntry("kova_guests", "group", "ro"), aclEntry("kova_users", "group", "rw"),
                              aclEntry("kova_administrators", "group", "rw")};
    // "public" points at the service's own data folder and "root" at the whole file system. "docs"
    // differs only in lying inside the storage root, and shows that valid records in the same file
    // are still served.
    const QJsonArray shares{record(QStringLiteral("public"), data, everyone, true),
                            record(QStringLiteral("root"), QStringLiteral("/"), everyone, true),
                            record(QStringLiteral("docs"), storageRoot() + QStringLiteral("/docs"), everyone, true)};
    QFile file(data + QStringLiteral("/shares.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(shares).toJson()) > 0);
    // Flushes the records to disk before the service reads them.
    file.close();
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();

    const QStringList listed = run.listedShares(kAdmin + QLatin1Char('%') + kAdminPassword);
    EXPECT_TRUE(listed.contains(QStringLiteral("docs"))) << listed.join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(listed.contains(QStringLiteral("public")));
    EXPECT_FALSE(listed.contains(QStringLiteral("root")));
    // A share missing from the list might still accept a connection, so each is also tried
    // directly, as a guest, for a file its recorded path would expose.
    const struct {
        const char* share;
        const char* commands;
    } probes[] = {{"public", "get users.json /dev/null"}, {"root", "get etc/passwd /dev/null"}};
    for (const auto& probe : probes) {
        const SmbResult guest = run.on(QLatin1String(probe.share), QString(), QLatin1String(probe.commands));
        EXPECT_NE(guest.exitCode, 0) << probe.share << "\n" << guest.output.toStdString();
    }
    // The status must also tell the administrator that a share path is invalid, rather than drop
    // the shares silently.
    const QString message = run.status().value(QStringLiteral("message")).toString();
    EXPECT_TRUE(message.contains(QString::fromUtf8("共享路径无效"))) << message.toStdString();
}

// Both folders put back in another place, with the new storage root in lumo.json: smbd serves
// every share from there.
TEST(SambaFolders, BothFoldersRestoredElsewhereAreServedFromTheNewRoot)
{
    SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    // Taken while the first service runs, since the folder is moved away below.
    const QString oldRoot = storageRoot();
    ASSERT_TRUE(writeFile(oldRoot + QStringLiteral("/public/kept.txt"), "kept\n"));
    // Stopped before the folders move, so nothing writes to the old paths and the port is free for
    // the second service.
    run.service().stop();

    // Next to the data folder: for /x/data this gives /x/restored. The folder has to exist before
    // the renames, which don't create missing parents.
    const QString place = QFileInfo(run.service().dataDir()).absolutePath() + QStringLiteral("/restored");
    const QString data = place + QStringLiteral("/data");
    const QString root = place + QStringLiteral("/storage");
    ASSERT_TRUE(QDir().mkpath(place));
    ASSERT_TRUE(QDir().rename(run.service().dataDir(), data));
    ASSERT_TRUE(QDir().rename(oldRoot, root));
    // A second service on the moved data. run stays for its port and smbclient helpers: both use
    // the same port, so its calls now reach this service.
    ServiceProcess restored;
    ASSERT_TRUE(restored.start(data, {{QStringLiteral("storageRoot"), root},
                                      {QStringLiteral("smb"), QJsonObject{{QStringLiteral("enabled"), true},
                                                                          {QStringLiteral("port"), int(run.port())}}}}))
        << restored.output().toStdString();
    const QString admin = kAdmin + QLatin1Char('%') + kAdminPassword;
    // The start can return before smbd answers, so the list is polled for up to 20 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.listedShares(admin).contains(QStringLiteral("public")); }, 20000))
        << restored.output().toStdString();
    // His home is offered under his own name.
    EXPECT_EQ(run.listedShares(admin), (QStringList{kAdmin, QStringLiteral("media"), QStringLiteral("public")}));
    // The old root was renamed away, so this file can only come from the new one.
    const SmbResult kept = run.on(QStringLiteral("public"), admin, QStringLiteral("get kept.txt /dev/null"));
    EXPECT_EQ(kept.exitCode, 0) << kept.output.toStdString();
    EXPECT_EQ(run.on(QStringLiteral("homes"), admin, QStringLiteral("ls")).exitCode, 0);
    EXPECT_FALSE(restored.output().contains("no shares published")) << restored.output().toStdString();
}

} // namespace
