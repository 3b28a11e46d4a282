// The Samba backend end to end: the real kova-service starts its private smbd on a loopback
// port, and smbclient reaches the shares with the rights the access lists give.
#include "samba_e2e_support.h"
#include "support/file_bytes.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QUrl>

using namespace sambatest;

namespace {

// One service and one smbd serve all tests of this fixture, so what a test changes stays for the
// tests after it. The order of declaration matters: dave must still have his first password and no
// group when the access lists are tried, and GroupAndPasswordChangesTakeEffectOnTheNextConnection
// leaves him with both changed. Tests that add shares or set the workgroup undo that before they
// end.
class SambaE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment is made before the run and deleted after it, so it is there for the
        // run's whole life. Both pointers are set before start() can fail, which leaves
        // TearDownTestSuite something to delete in that case too.
        environment_ = new SambaEnvironment;
        run_ = new SambaRun;
        ASSERT_TRUE(run_->start()) << run_->service().output().toStdString();
        // Each user stands for one kind of right on "team": alice reads and writes, bob only
        // reads, carol is denied by name, and dave has no entry of his own. The entry for
        // kova_family matters once dave is moved into that group.
        for (const char* user : {"alice", "bob", "carol", "dave"}) {
            const Reply created = run_->createUser(QLatin1String(user));
            ASSERT_EQ(created.status, 200) << created.body.toStdString();
        }
        const Reply team = run_->createShare(QStringLiteral("team"),
                                             QJsonArray{aclEntry("alice", "user", "rw"), aclEntry("bob", "user", "ro"),
                                                        aclEntry("carol", "user", "deny"), aclEntry("kova_family", "group", "ro")});
        ASSERT_EQ(team.status, 200) << team.body.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete run_;
        run_ = nullptr;
        delete environment_;
        environment_ = nullptr;
    }

    // The names the environment's own share list holds, as opposed to listedShares(), which gives
    // what a caller is shown over SMB.
    static QStringList publishedShares()
    {
        QStringList names;
        for (const std::string& name : shareNames())
            names << QString::fromStdString(name);
        names.sort();
        return names;
    }

    // Static because gtest makes a new fixture object for each test, while starting the service
    // and smbd is done once for the suite.
    static SambaEnvironment* environment_;
    static SambaRun* run_;
};

SambaEnvironment* SambaE2E::environment_ = nullptr;
SambaRun* SambaE2E::run_ = nullptr;

TEST_F(SambaE2E, ListsThePublishedSharesEachCallerMayOpenAndReportsTheRealPort)
{
    // The built-in "homes" is Samba's [homes] section, offered under the signed-in user's name;
    // the guest has no home of his own to be offered.
    struct Case {
        // The login in smbclient's form user%password; an empty string is the guest.
        QString who;
        // The home share carries the caller's name and is not among the published shares, so the
        // check below has to let this one name through.
        QString ownName;
        QStringList offered;
        QStringList hidden;
    };
    // The admin has no entry in the list of "team", so it must be hidden even from him; alice must
    // not see the admin's home. For the guest nothing is expected, and the hidden names carry the
    // check.
    const Case cases[] = {
        {kAdmin + QLatin1Char('%') + kAdminPassword, kAdmin, {kAdmin, QStringLiteral("public")}, {QStringLiteral("team")}},
        {QStringLiteral("alice%") + kPassword, QStringLiteral("alice"), {QStringLiteral("alice"), QStringLiteral("team")}, {kAdmin}},
        // A caller without an account is told no list (it would name the accounts too); he
        // opens public by its name.
        {QString(), QString(), {}, {QStringLiteral("team"), QStringLiteral("media"), QStringLiteral("public")}},
    };
    const QStringList published = publishedShares();
    for (const Case& c : cases) {
        const QStringList listed = run_->listedShares(c.who);
        const std::string shown = listed.join(QLatin1Char(',')).toStdString();
        // Catches names nobody asked about: whatever is listed must be a published share or the
        // caller's own home.
        for (const QString& name : listed)
            EXPECT_TRUE(published.contains(name) || name == c.ownName) << c.ownName.toStdString() << ": " << shown;
        for (const QString& name : c.offered)
            EXPECT_TRUE(listed.contains(name)) << c.ownName.toStdString() << ": " << shown;
        // "homes" is added for every case, because the section must show up under the user's name
        // and not under its own.
        for (const QString& name : c.hidden + QStringList{QStringLiteral("homes")})
            EXPECT_FALSE(listed.contains(name)) << c.ownName.toStdString() << ": " << shown;
    }
    const QJsonObject status = run_->status();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool()) << status.value(QStringLiteral("message")).toString().toStdString();
    EXPECT_EQ(status.value(QStringLiteral("backend")).toString(), QStringLiteral("Samba"));
    // The status has to give the port this run was set up with, not a default.
    EXPECT_EQ(status.value(QStringLiteral("port")).toInt(), int(run_->port()));
}

TEST_F(SambaE2E, AccessListsDecideWhatEachClientMayDo)
{
    const QString upload = run_->localFile(QStringLiteral("smb-upload.txt"), "hello over smb\n");
    const QString alice = QStringLiteral("alice%") + kPassword;
    // The one arg() call fills both places of %1. The commands cover create, rename, read and
    // delete in turn: a.txt becomes b.txt, b.txt is read and deleted, and only keep.txt is left
    // for the checks below and for bob.
    const SmbResult written = run_->on(QStringLiteral("team"), alice,
                                       QStringLiteral("put %1 a.txt; rename a.txt b.txt; put %1 keep.txt; get b.txt /dev/null; del b.txt").arg(upload));
    EXPECT_EQ(written.exitCode, 0) << written.output.toStdString();
    // Built after smbclient is done, since QFileInfo may keep what it has once read about a file.
    const QFileInfo kept(storageRoot() + QStringLiteral("/team/keep.txt"));
    EXPECT_TRUE(kept.exists());
    EXPECT_FALSE(QFileInfo::exists(storageRoot() + QStringLiteral("/team/b.txt")));
    EXPECT_EQ(kept.ownerId(), ::geteuid()); // the service's own user, as the file API writes
    // The same file must show in the file API, so that SMB and the web pages work on one folder.
    const Reply listing = run_->service().get(QStringLiteral("/api/files/list"), run_->admin(), QStringLiteral("path=/storage/team"));
    EXPECT_TRUE(listing.body.contains("keep.txt")) << listing.body.toStdString();

    struct Case {
        const char* who; // user%password, or "" for a guest
        const char* share;
        const char* commands;
        const char* refusal; // nullptr: allowed
    };
    // The cases below hold bare pointers into these strings, so the strings must stay alive and
    // unchanged until the loop is over.
    const std::string bob = "bob%" + kPassword.toStdString();
    const std::string carol = "carol%" + kPassword.toStdString();
    const std::string dave = "dave%" + kPassword.toStdString();
    // Writes to a new name, so that a write let through by mistake does not replace keep.txt,
    // which other cases use.
    const std::string put = "put " + upload.toStdString() + " new.txt";
    // The order counts: bob reads keep.txt before he tries to delete it. Carol's explicit deny and
    // dave's lack of an entry must end in the same refusal. A wrong password has to fail at the
    // logon, with a status of its own, so that it is not taken for a missing right.
    const Case cases[] = {
        {bob.c_str(), "team", "get keep.txt /dev/null", nullptr},
        {bob.c_str(), "team", put.c_str(), "NT_STATUS_ACCESS_DENIED"},
        {bob.c_str(), "team", "del keep.txt", "NT_STATUS_ACCESS_DENIED"},
        {carol.c_str(), "team", "ls", "NT_STATUS_ACCESS_DENIED"},
        {dave.c_str(), "team", "ls", "NT_STATUS_ACCESS_DENIED"},
        {"alice%wrong-password", "team", "ls", "NT_STATUS_LOGON_FAILURE"},
        {"", "team", "ls", "NT_STATUS_ACCESS_DENIED"},
        {"", "public", "ls", nullptr},
        {"", "public", put.c_str(), "NT_STATUS_ACCESS_DENIED"},
    };
    for (const Case& c : cases) {
        const SmbResult result = run_->on(QLatin1String(c.share), QString::fromStdString(c.who), QLatin1String(c.commands));
        // A refusal must carry the expected status; a failure for some other reason, such as a
        // dead smbd, does not count as one.
        if (c.refusal)
            EXPECT_TRUE(result.refused(c.refusal)) << c.who << " " << c.commands << "\n" << result.output.toStdString();
        else
            EXPECT_EQ(result.exitCode, 0) << c.who << " " << c.commands << "\n" << result.output.toStdString();
    }
    EXPECT_TRUE(run_->listedShares(QString()).isEmpty()) << "a guest lists no shares, and opens public by name";
}

TEST_F(SambaE2E, GroupAndPasswordChangesTakeEffectOnTheNextConnection)
{
    const QString dave = QStringLiteral("dave%") + kPassword;
    // The starting point: without it the success after the move would not show that the group made
    // the difference.
    EXPECT_TRUE(run_->on(QStringLiteral("team"), dave, QStringLiteral("ls")).refused("NT_STATUS_ACCESS_DENIED"));
    const Reply moved = run_->patch("/api/users", {{"username", "dave"}, {"group", "kova_family"}});
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    // Dave still has no entry of his own; the read right comes from the group entry for
    // kova_family.
    EXPECT_EQ(run_->on(QStringLiteral("team"), dave, QStringLiteral("ls")).exitCode, 0);

    const Reply changed = run_->patch("/api/users", {{"username", "dave"}, {"password", "Second-pw-2"}});
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    // The old password must now fail at the logon. An access refusal here would mean that it was
    // still accepted.
    EXPECT_TRUE(run_->on(QStringLiteral("team"), dave, QStringLiteral("ls")).refused("NT_STATUS_LOGON_FAILURE"));
    // The new password opens the share, which also shows that the group set before outlived the
    // password change.
    EXPECT_EQ(run_->on(QStringLiteral("team"), QStringLiteral("dave%Second-pw-2"), QStringLiteral("ls")).exitCode, 0);
}

// smb.conf has no escapes: a line break in the configured workgroup would start a share of its
// own there and leave every setting after it without force. Such a workgroup is refused with the
// reason and never reaches the file smbd reads; the shares are served as before.
TEST_F(SambaE2E, AWorkgroupSmbConfWouldMisreadNeverReachesIt)
{
    const QString conf = run_->runDir() + QStringLiteral("/smb.conf");
    auto setWorkgroup = [](const QString& workgroup) {
        return run_->patch("/api/settings", {{QStringLiteral("smb"), QJsonObject{{QStringLiteral("workgroup"), workgroup}}}});
    };
    // Reads the file anew on each call and gathers all matching lines, so a second workgroup line
    // would make the comparison fail as well as a wrong one.
    auto workgroupLines = [&] {
        QStringList lines;
        for (const QString& line : QString::fromUtf8(readFileBytes(conf)).split(QLatin1Char('\n'))) {
            if (line.trimmed().startsWith(QLatin1String("workgroup =")))
                lines << line.trimmed();
        }
        return lines;
    };
    // Sets a known value first, so that "unchanged" below means HOUSE and not whatever the
    // configuration began with.
    ASSERT_EQ(setWorkgroup(QStringLiteral("HOUSE")).status, 200);
    ASSERT_EQ(workgroupLines(), QStringList{QStringLiteral("workgroup = HOUSE")});

    // Refused with the reason: the workgroup in force stays.
    const Reply injected = setWorkgroup(QStringLiteral("HOUSE\n[leak]\n  path = /\n  guest ok = yes"));
    ASSERT_EQ(injected.status, 400) << injected.body.toStdString();
    EXPECT_EQ(injected.text("error"), QStringLiteral("invalid_workgroup"));
    EXPECT_EQ(workgroupLines(), QStringList{QStringLiteral("workgroup = HOUSE")});
    EXPECT_EQ(run_->status().value(QStringLiteral("workgroup")).toString(), QStringLiteral("HOUSE"));
    // The workgroup lines alone would not show a leak: written as it came, the value would still
    // give the line "workgroup = HOUSE", followed by a [leak] section that offers / to guests.
    // Hence the search for the section itself.
    const QByteArray text = readFileBytes(conf);
    EXPECT_FALSE(text.contains("[leak]")) << text.toStdString();
    // Any failure will do here; what counts is that no share of that name can be opened.
    EXPECT_NE(run_->on(QStringLiteral("leak"), QString(), QStringLiteral("ls")).exitCode, 0);
    EXPECT_TRUE(run_->listedShares(QString()).isEmpty()) << "a guest still lists no shares";
    EXPECT_EQ(run_->on(QStringLiteral("team"), QStringLiteral("alice%") + kPassword, QStringLiteral("ls")).exitCode, 0);

    // Puts the workgroup back for the tests that share this service.
    ASSERT_EQ(setWorkgroup(QStringLiteral("WORKGROUP")).status, 200);
}

TEST_F(SambaE2E, SharesSambaWouldMisreadAreRefusedAndTheOthersServed)
{
    struct Case {
        const char* name;
        bool served; // else refused at creation, with the reason
    };
    // A single blank, letters outside ASCII, a semicolon and a quote are kept as they are. A
    // percent sign starts a substitution in smb.conf (%U is the session's user), a bracket
    // delimits a section name and a line break ends the line, so names with these are refused, as
    // is one with two blanks in a row.
    const Case cases[] = {
        {"two words", true},   {"Dörte Ünïcode", true}, {"semi;colon", true}, {"quo\"te", true},
        {"hundred%U", false},  {"pct%", false},         {"br[acket", false},  {"line\nbreak", false},
        {"double  blank", false},
    };
    // Gives the folders plain names, odd1 to odd9, so that only the share name under test is
    // unusual. It counts refused cases too.
    int folder = 0;
    for (const Case& c : cases) {
        const Reply reply = run_->createShare(QString::fromUtf8(c.name), QJsonArray{aclEntry("alice", "user", "rw")},
                                              QStringLiteral("odd%1").arg(++folder));
        EXPECT_EQ(reply.status, c.served ? 200 : 400) << c.name << reply.body.toStdString();
        // A refusal has to come with a reason, not just with the status.
        if (!c.served)
            EXPECT_FALSE(reply.text("error").isEmpty()) << c.name;
    }
    // Taken once after all the names are in, so that one name spoiling the configuration for
    // another would show.
    const QStringList listed = run_->listedShares(QStringLiteral("alice%") + kPassword);
    // Works both ways: a served name must come back exactly as it was given, and a refused one
    // must be absent.
    for (const Case& c : cases)
        EXPECT_EQ(listed.contains(QString::fromUtf8(c.name)), c.served) << c.name;
    EXPECT_EQ(run_->on(QStringLiteral("two words"), QStringLiteral("alice%") + kPassword, QStringLiteral("ls")).exitCode, 0);
    // Nothing was answered ok and left unserved.
    const QJsonObject status = run_->status();
    EXPECT_FALSE(status.value(QStringLiteral("degraded")).toBool()) << status.value(QStringLiteral("message")).toString().toStdString();
    // The configuration still parses: every share before them is still there.
    EXPECT_TRUE(listed.contains(QStringLiteral("team")));
    // Sent for refused names as well, with the reply left unread, so a share created against
    // expectation is cleared away too. QJsonDocument escapes the quote and the line break in the
    // names.
    for (const Case& c : cases)
        run_->service().request("DELETE", QStringLiteral("/api/shares"),
                                QJsonDocument(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(c.name)}}).toJson(), run_->admin());
}

// The README's example of a name the pages allow and Windows cannot show: stored through the file
// API, it is listed over SMB under the mangled name the README gives; a colon is refused there.
TEST_F(SambaE2E, ANameWindowsCannotShowIsListedUnderTheMangledNameTheReadmeGives)
{
    // The expected names come from the README, so the test fails when the text and Samba's
    // mangling part ways.
    const QString readme = QString::fromUtf8(readFileBytes(QStringLiteral(KOVA_SOURCE_DIR "/README.md")));
    // Takes the two names in backticks around "for instance as". The \s+ lets the README wrap its
    // line after the first name.
    const QRegularExpressionMatch example =
        QRegularExpression(QStringLiteral("`([^`]+)`\\s+for instance as `([^`]+)`")).match(readme);
    ASSERT_TRUE(example.hasMatch()) << "no mangled-name example in the README";
    const QString name = example.captured(1);
    const QString mangled = example.captured(2);
    const QString admin = run_->admin();
    // The path is percent-encoded so that characters with a meaning in a query arrive as part of
    // the name: /public/a:b.txt is sent as %2Fpublic%2Fa%3Ab.txt.
    auto upload = [&](const QString& logicalPath) {
        return run_->service().request("POST", QStringLiteral("/api/files/upload"), "x", admin,
                                       QStringLiteral("path=") + QString::fromUtf8(QUrl::toPercentEncoding(logicalPath)));
    };
    const Reply stored = upload(QStringLiteral("/public/") + name);
    ASSERT_EQ(stored.status, 200) << name.toStdString() << ": " << stored.body.toStdString();
    const Reply colon = upload(QStringLiteral("/public/a:b.txt"));
    // The colon must be turned away at the upload already, so no mangled form of it is looked for
    // over SMB.
    EXPECT_EQ(colon.status, 400);
    EXPECT_EQ(colon.text("error"), QStringLiteral("unsafe_path"));

    const SmbResult listing = run_->on(QStringLiteral("public"), QString(), QStringLiteral("ls"));
    EXPECT_EQ(listing.exitCode, 0) << listing.output.toStdString();
    // The blanks on both sides make the mangled name match as a whole entry and not as a piece of
    // a longer one.
    EXPECT_TRUE(listing.output.contains(QLatin1Char(' ') + mangled + QLatin1Char(' '))) << listing.output.toStdString();
    EXPECT_FALSE(listing.output.contains(name)) << listing.output.toStdString();
    // Removed on disk, as the public folder is shared with the other tests.
    ASSERT_TRUE(QFile::remove(publicDir() + QLatin1Char('/') + name));
}

TEST_F(SambaE2E, AShareFolderSwappedForALinkOutOfTheStorageRootIsNotServed)
{
    ASSERT_EQ(run_->createShare(QStringLiteral("swapped"), QJsonArray{aclEntry("alice", "user", "rw")}).status, 200);
    // The share must be seen while its folder is real; otherwise its absence later would prove
    // nothing.
    ASSERT_TRUE(run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("swapped")));
    const QString folder = storageRoot() + QStringLiteral("/swapped");
    // Next to the data directory. The ".." is cleaned away below before the path becomes the
    // link's target.
    const QString outside = run_->service().dataDir() + QStringLiteral("/../outside");
    QDir().mkpath(outside);
    // The real folder has to go first, because the link takes over its exact path.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QFile::link(QDir::cleanPath(outside), folder));
    // A restart republishes every share.
    ASSERT_EQ(controlSmb(run_->service(), run_->admin(), "stop").status, 200);
    // The reply is left open on purpose of the lists below: they decide whether the swapped share
    // is gone and the others are served.
    controlSmb(run_->service(), run_->admin(), "start");
    EXPECT_FALSE(run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("swapped")));
    EXPECT_TRUE(run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("team")));
    run_->service().request("DELETE", QStringLiteral("/api/shares"), R"({"name":"swapped"})", run_->admin());
    // Removes the link itself; the folder it points to is not touched.
    QFile::remove(folder);
}

TEST_F(SambaE2E, ARemovedShareGoesAndTheHealthTickRepairsWhatChangedBehindItsBack)
{
    ASSERT_EQ(run_->createShare(QStringLiteral("brief"), QJsonArray{aclEntry("alice", "user", "rw")}).status, 200);
    ASSERT_TRUE(run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("brief")));
    run_->service().request("DELETE", QStringLiteral("/api/shares"), R"({"name":"brief"})", run_->admin());
    EXPECT_FALSE(run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("brief")));

    // Someone drops "team" from Windows and from the Samba configuration, and has smbd reread it.
    const QByteArray drift("SMB health: share drift detected, republishing");
    // The service's output grows over the whole suite, so an earlier repair may have left this
    // line already. Only a count above this one shows a new repair.
    const int driftsBefore = run_->service().output().count(drift);
    // Takes "team" out of the environment's share list. The loop ends right after erase(), which
    // makes the iterator invalid.
    seedMachine([](json& state) {
        json& shares = state["shares"];
        for (auto it = shares.begin(); it != shares.end(); ++it) {
            if (it->value("name", std::string()) == "team") {
                shares.erase(it);
                break;
            }
        }
    });
    // The service holds still meanwhile, its health tick with it, so that the removal is seen
    // before anything repairs it.
    const pid_t service = pid_t(run_->service().process()->processId());
    // From here until SIGCONT the test must not ask the service anything, as it cannot answer. Nor
    // may it return early, which would leave the service stopped for the tests that follow.
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    QFile conf(run_->runDir() + QStringLiteral("/shares.conf"));
    // Opening with Truncate is what empties the file. The outcome is kept in a variable instead of
    // being asserted, so that the service is let go first whatever happens.
    const bool truncated = conf.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Closed before the signal, so that smbd rereads the emptied file.
    conf.close();
    // SIGHUP makes smbd read its configuration again without a restart. It is sent only if the
    // file was emptied.
    const bool reread = truncated && ::kill(run_->smbdPid(), SIGHUP) == 0;
    // smbd acts on the signal in its own time, so the list is asked for again until "team" is
    // gone, for at most 15 seconds.
    const bool gone = reread && QTest::qWaitFor([] { return !run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("team")); }, 15000);
    // Must stay ahead of the assertions on the results gathered above: a failed ASSERT leaves the
    // test at once.
    ASSERT_EQ(::kill(service, SIGCONT), 0);
    ASSERT_TRUE(truncated);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(gone);
    // Let go, the next tick finds the share missing and publishes it again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return run_->service().output().count(drift) > driftsBefore; }, 15000))
        << run_->service().output().toStdString();
    // A second wait, because the log line tells that the drift was found, not that the share can
    // already be seen.
    EXPECT_TRUE(QTest::qWaitFor([] { return run_->listedShares(QStringLiteral("alice%") + kPassword).contains(QStringLiteral("team")); }, 15000));
}

TEST_F(SambaE2E, AKilledSmbdIsStartedAgainByTheHealthTick)
{
    const int before = run_->smbdPid();
    // A pid of zero or below would make the kill() that follows reach a whole group of processes.
    ASSERT_GT(before, 0);
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    // A changed pid is not enough, since it could be zero while no smbd runs, and a new process
    // may not listen yet. All three conditions together mean that clients can connect again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return run_->smbdPid() != before && run_->smbdPid() > 0 && run_->portListens(); }, 20000));
    EXPECT_EQ(run_->on(QStringLiteral("team"), QStringLiteral("alice%") + kPassword, QStringLiteral("ls")).exitCode, 0);
}

TEST_F(SambaE2E, StoppingSmbFreesThePortAndAPortTakenElsewhereIsReported)
{
    auto control = [](const char* action) { return controlSmb(run_->service(), run_->admin(), action); };
    // Taken while smbd runs, so that the process itself can be looked for after the stop.
    const int pid = run_->smbdPid();
    ASSERT_EQ(control("stop").status, 200);
    EXPECT_FALSE(run_->portListens());
    // Signal 0 delivers nothing and only asks whether the process can be signalled; the call fails
    // once it is gone.
    EXPECT_NE(::kill(pid, 0), 0) << "smbd still runs";

    // Takes the very port smbd has just freed, so the next start has to fail on it.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QStringLiteral("127.0.0.1")), run_->port()));
    // The reply is not judged here; the failure has to show in the status read next.
    control("start");
    QJsonObject status = run_->status();
    EXPECT_FALSE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    // The message must name the port, so that the user knows which one is taken.
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QString::number(run_->port())))
        << status.value(QStringLiteral("message")).toString().toStdString();
    // Frees the port for the start below, which also leaves smbd running for tests that may
    // follow.
    squatter.close();

    ASSERT_EQ(control("start").status, 200);
    status = run_->status();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool()) << status.value(QStringLiteral("message")).toString().toStdString();
    EXPECT_TRUE(run_->portListens());
}

// The local addresses of the sockets listening on `port`, as /proc/net/tcp and tcp6 write them.
QSet<QString> listeningAddresses(quint16 port)
{
    QSet<QString> addresses;
    // The tables give the port as four upper-case hex digits, so 445 is looked for as 01BD.
    const QString portText = QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    // An IPv6 socket is listed only in tcp6, so reading one table could miss a listener.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file{QString::fromLatin1(table)};
        // A table that cannot be opened, as on a system without IPv6, adds no addresses.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // simplified() turns the padding into single blanks. Field 1 is then the local address
            // with its port and field 3 the state, where 0A means listening. The size check passes
            // over the empty piece after the last line break.
            const QList<QByteArray> fields = line.simplified().split(' ');
            const bool listening = fields.size() > 3 && fields.at(3) == "0A";
            // The colon in front makes the whole port match. The addresses are plain hex without
            // colons, in tcp6 too, so the first colon ends the address.
            if (listening && fields.at(1).endsWith(':' + portText.toLatin1()))
                addresses.insert(QString::fromLatin1(fields.at(1).left(fields.at(1).indexOf(':'))));
        }
    }
    return addresses;
}

// smbd listens where the configuration's bindAddress says, like every other listener.
TEST(SambaListener, SmbdFollowsTheBindAddress)
{
    // Set before the service starts, because a child process takes its environment at the start.
    const ScopedEnv backend("KOVA_SMB_BACKEND", "samba");
    // Leaves no address in the environment, so that the one smbd listens on has to come from
    // bindAddress.
    qunsetenv("KOVA_SMB_ADDRESS");
    SambaRun run;
    ASSERT_TRUE(run.start({{QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1")}}))
        << run.service().output().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.portListens(); }, 10000));
    EXPECT_TRUE(run.status().value(QStringLiteral("running")).toBool());
    EXPECT_EQ(listeningAddresses(run.port()), QSet<QString>{QStringLiteral("0100007F")}) << "only 127.0.0.1";
    const QString conf = QString::fromUtf8(readFileBytes(run.sambaDir() + QStringLiteral("/smb.conf")));
    // The line break in the search text makes sure that no second interface follows on the line.
    EXPECT_TRUE(conf.contains(QStringLiteral("interfaces = 127.0.0.1\n"))) << conf.toStdString();
    EXPECT_EQ(run.on(QStringLiteral("public"), kAdmin + QLatin1Char('%') + kAdminPassword, QStringLiteral("ls")).exitCode, 0);
}

// Without smbd the service says so instead of claiming to run.
TEST(SambaMissing, StatusIsDegradedWithTheReason)
{
    const ScopedEnv backend("KOVA_SMB_BACKEND", "samba");
    const ScopedEnv address("KOVA_SMB_ADDRESS", "127.0.0.1");
    // A path with no program behind it stands in for a machine without Samba.
    const ScopedEnv smbd("KOVA_SMBD", "/nonexistent/smbd");
    ServiceRun service;
    // SMB is switched on and given a free port, so that neither a disabled server nor a taken port
    // can be the reason for the degraded status.
    const QJsonObject smb{{QStringLiteral("enabled"), true}, {QStringLiteral("port"), int(freeTcpPort())}};
    // The service itself must come up without smbd, or there would be no status to ask for.
    ASSERT_TRUE(service.start(QJsonObject{{QStringLiteral("smb"), smb}}));
    const QJsonObject status = smbStatus(service, service.login(kAdmin, kAdminPassword));
    EXPECT_FALSE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    // The reason has to name the program that could not be found.
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QStringLiteral("smbd")))
        << status.value(QStringLiteral("message")).toString().toStdString();
}

} // namespace
