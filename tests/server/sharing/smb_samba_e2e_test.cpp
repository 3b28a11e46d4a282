// The Samba backend end to end: the real kova-service starts its private smbd on a loopback
// port, and smbclient reaches the shares with the rights the access lists give.
#include "server/api/smb_e2e_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>

using namespace smbtest;

namespace {

const QString kPassword = QStringLiteral("pw-Alpha-1");

struct SmbResult {
    int exitCode = -1;
    QString output;
    bool refused(const char* status) const { return output.contains(QLatin1String(status)); }
};

class SambaE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("KOVA_SMB_BACKEND", "samba");
        qputenv("KOVA_SMB_ADDRESS", "127.0.0.1");
        qputenv("KOVA_TEST_SMB_HEALTH_MS", "1000");
        port_ = freeTcpPort();
        service_ = new ServiceRun;
        const QJsonObject smb{{QStringLiteral("enabled"), true}, {QStringLiteral("port"), int(port_)}};
        ASSERT_TRUE(service_->start(QJsonObject{{QStringLiteral("smb"), smb}})) << service_->output().toStdString();
        admin_ = service_->login(kAdmin, kAdminPassword);
        ASSERT_FALSE(admin_.isEmpty());
        storageRoot_ = storageRoot();
        for (const char* user : {"alice", "bob", "carol", "dave"}) {
            const Reply created = service_->post(QStringLiteral("/api/users"),
                                                 {{QStringLiteral("username"), QLatin1String(user)},
                                                  {QStringLiteral("password"), kPassword},
                                                  {QStringLiteral("group"), QStringLiteral("kova_users")}},
                                                 admin_);
            ASSERT_EQ(created.status, 200) << created.body.toStdString();
        }
        const Reply team = createShare(QStringLiteral("team"),
                                       QJsonArray{acl("alice", "user", "rw"), acl("bob", "user", "ro"),
                                                  acl("carol", "user", "deny"), acl("kova_family", "group", "ro")});
        ASSERT_EQ(team.status, 200) << team.body.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
        qunsetenv("KOVA_SMB_BACKEND");
        qunsetenv("KOVA_SMB_ADDRESS");
        qunsetenv("KOVA_TEST_SMB_HEALTH_MS");
    }

    static QJsonObject acl(const char* principal, const char* type, const char* access)
    {
        return {{QStringLiteral("principal"), QLatin1String(principal)},
                {QStringLiteral("type"), QLatin1String(type)},
                {QStringLiteral("access"), QLatin1String(access)}};
    }

    static Reply createShare(const QString& name, const QJsonArray& entries, const QString& folder = QString())
    {
        const QString storagePath = folder.isEmpty() ? name : folder;
        QDir().mkpath(storageRoot_ + QLatin1Char('/') + storagePath);
        return service_->post(QStringLiteral("/api/shares"),
                              {{QStringLiteral("name"), name},
                               {QStringLiteral("storagePath"), storagePath},
                               {QStringLiteral("protocols"), QStringLiteral("smb")},
                               {QStringLiteral("acl"), entries}},
                              admin_);
    }

    // smbclient against our port; `user` empty means a guest (-N).
    static SmbResult smb(const QStringList& target, const QString& user, const QString& commands = QString())
    {
        QStringList arguments{QStringLiteral("-p"), QString::number(port_)};
        arguments << target;
        if (user.isEmpty())
            arguments << QStringLiteral("-N");
        else
            arguments << QStringLiteral("-U") << user;
        if (!commands.isEmpty())
            arguments << QStringLiteral("-c") << commands;
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("smbclient"), arguments);
        process.waitForFinished(30000);
        return SmbResult{process.exitCode(), QString::fromUtf8(process.readAll())};
    }

    static SmbResult on(const QString& share, const QString& user, const QString& commands)
    {
        return smb({QStringLiteral("//127.0.0.1/") + share}, user, commands);
    }

    static QStringList listedShares(const QString& user = kAdmin + QLatin1Char('%') + kAdminPassword)
    {
        const SmbResult result = smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, user);
        QStringList names;
        for (const QString& line : result.output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("Disk|")))
                names << line.section(QLatin1Char('|'), 1, 1);
        }
        names.sort();
        return names;
    }

    static QStringList publishedShares()
    {
        QStringList names;
        for (const std::string& name : shareNames())
            names << QString::fromStdString(name);
        names.sort();
        return names;
    }

    static QString sambaDir() { return service_->dataDir() + QStringLiteral("/samba"); }

    static int smbdPid()
    {
        QFile file(sambaDir() + QStringLiteral("/pid/smbd.pid"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }

    static bool portListens()
    {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
        return socket.waitForConnected(1000);
    }

    static QJsonObject smbStatus()
    {
        const Reply reply = service_->get(QStringLiteral("/api/services"), admin_);
        for (const QJsonValue& value : reply.json().value(QStringLiteral("items")).toArray()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == QLatin1String("smb"))
                return value.toObject();
        }
        return QJsonObject();
    }

    static QString localFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = service_->dataDir() + QStringLiteral("/../") + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return QDir::cleanPath(path);
    }

    static ServiceRun* service_;
    static QString admin_;
    static QString storageRoot_;
    static quint16 port_;
};

ServiceRun* SambaE2E::service_ = nullptr;
QString SambaE2E::admin_;
QString SambaE2E::storageRoot_;
quint16 SambaE2E::port_ = 0;

TEST_F(SambaE2E, ListsExactlyThePublishedSharesAndReportsTheRealPort)
{
    // The built-in "homes" is Samba's [homes] section, which also offers it under the name of
    // the signed-in user.
    QStringList expected = publishedShares();
    expected << kAdmin;
    expected.sort();
    EXPECT_EQ(listedShares(), expected);
    EXPECT_TRUE(listedShares().contains(QStringLiteral("team")));
    const QJsonObject status = smbStatus();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool()) << status.value(QStringLiteral("message")).toString().toStdString();
    EXPECT_EQ(status.value(QStringLiteral("backend")).toString(), QStringLiteral("Samba"));
    EXPECT_EQ(status.value(QStringLiteral("port")).toInt(), int(port_));
}

TEST_F(SambaE2E, AccessListsDecideWhatEachClientMayDo)
{
    const QString upload = localFile(QStringLiteral("smb-upload.txt"), "hello over smb\n");
    const QString alice = QStringLiteral("alice%") + kPassword;
    const SmbResult written = on(QStringLiteral("team"), alice,
                                 QStringLiteral("put %1 a.txt; rename a.txt b.txt; put %1 keep.txt; get b.txt /dev/null; del b.txt").arg(upload));
    EXPECT_EQ(written.exitCode, 0) << written.output.toStdString();
    const QFileInfo kept(storageRoot_ + QStringLiteral("/team/keep.txt"));
    EXPECT_TRUE(kept.exists());
    EXPECT_FALSE(QFileInfo::exists(storageRoot_ + QStringLiteral("/team/b.txt")));
    EXPECT_EQ(kept.ownerId(), ::geteuid()); // the service's own user, as the file API writes
    const Reply listing = service_->get(QStringLiteral("/api/files/list"), admin_, QStringLiteral("path=/storage/team"));
    EXPECT_TRUE(listing.body.contains("keep.txt")) << listing.body.toStdString();

    struct Case {
        const char* who; // user%password, or "" for a guest
        const char* share;
        const char* commands;
        const char* refusal; // nullptr: allowed
    };
    const std::string bob = "bob%" + kPassword.toStdString();
    const std::string carol = "carol%" + kPassword.toStdString();
    const std::string dave = "dave%" + kPassword.toStdString();
    const std::string put = "put " + upload.toStdString() + " new.txt";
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
        const SmbResult result = on(QLatin1String(c.share), QString::fromStdString(c.who), QLatin1String(c.commands));
        if (c.refusal)
            EXPECT_TRUE(result.refused(c.refusal)) << c.who << " " << c.commands << "\n" << result.output.toStdString();
        else
            EXPECT_EQ(result.exitCode, 0) << c.who << " " << c.commands << "\n" << result.output.toStdString();
    }
    EXPECT_FALSE(listedShares(QString()).isEmpty()) << "a guest lists the shares";
}

TEST_F(SambaE2E, GroupAndPasswordChangesTakeEffectOnTheNextConnection)
{
    const QString dave = QStringLiteral("dave%") + kPassword;
    EXPECT_TRUE(on(QStringLiteral("team"), dave, QStringLiteral("ls")).refused("NT_STATUS_ACCESS_DENIED"));
    const Reply moved = service_->request("PATCH", QStringLiteral("/api/users"),
                                          R"({"username":"dave","group":"kova_family"})", admin_);
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    EXPECT_EQ(on(QStringLiteral("team"), dave, QStringLiteral("ls")).exitCode, 0);

    const Reply changed = service_->request("PATCH", QStringLiteral("/api/users"),
                                            R"({"username":"dave","password":"Second-pw-2"})", admin_);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_TRUE(on(QStringLiteral("team"), dave, QStringLiteral("ls")).refused("NT_STATUS_LOGON_FAILURE"));
    EXPECT_EQ(on(QStringLiteral("team"), QStringLiteral("dave%Second-pw-2"), QStringLiteral("ls")).exitCode, 0);
}

TEST_F(SambaE2E, SharesSambaWouldMisreadAreRefusedAndTheOthersServed)
{
    struct Case {
        const char* name;
        bool served;
    };
    const Case cases[] = {
        {"two words", true},   {"Dörte Ünïcode", true}, {"semi;colon", true}, {"quo\"te", true},
        {"hundred%U", false},  {"br[acket", false},     {"line\nbreak", false}, {"double  blank", false},
    };
    int folder = 0;
    for (const Case& c : cases) {
        const Reply reply = createShare(QString::fromUtf8(c.name), QJsonArray{acl("alice", "user", "rw")},
                                        QStringLiteral("odd%1").arg(++folder));
        EXPECT_EQ(reply.status, 200) << c.name << reply.body.toStdString();
    }
    const QStringList listed = listedShares();
    for (const Case& c : cases)
        EXPECT_EQ(listed.contains(QString::fromUtf8(c.name)), c.served) << c.name;
    EXPECT_EQ(on(QStringLiteral("two words"), QStringLiteral("alice%") + kPassword, QStringLiteral("ls")).exitCode, 0);
    const QString message = smbStatus().value(QStringLiteral("message")).toString();
    EXPECT_TRUE(message.contains(QStringLiteral("br[acket"))) << message.toStdString();
    // The configuration still parses: every share before them is still there.
    EXPECT_TRUE(listed.contains(QStringLiteral("team")));
    for (const Case& c : cases)
        service_->request("DELETE", QStringLiteral("/api/shares"),
                          QJsonDocument(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(c.name)}}).toJson(), admin_);
}

TEST_F(SambaE2E, AShareFolderSwappedForALinkOutOfTheStorageRootIsNotServed)
{
    ASSERT_EQ(createShare(QStringLiteral("swapped"), QJsonArray{acl("alice", "user", "rw")}).status, 200);
    ASSERT_TRUE(listedShares().contains(QStringLiteral("swapped")));
    const QString folder = storageRoot_ + QStringLiteral("/swapped");
    const QString outside = service_->dataDir() + QStringLiteral("/../outside");
    QDir().mkpath(outside);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QFile::link(QDir::cleanPath(outside), folder));
    // A restart republishes every share.
    ASSERT_EQ(service_->post(QStringLiteral("/api/services"), {{QStringLiteral("id"), QStringLiteral("smb")}, {QStringLiteral("action"), QStringLiteral("stop")}}, admin_).status, 200);
    service_->post(QStringLiteral("/api/services"), {{QStringLiteral("id"), QStringLiteral("smb")}, {QStringLiteral("action"), QStringLiteral("start")}}, admin_);
    EXPECT_FALSE(listedShares().contains(QStringLiteral("swapped")));
    EXPECT_TRUE(listedShares().contains(QStringLiteral("team")));
    service_->request("DELETE", QStringLiteral("/api/shares"), R"({"name":"swapped"})", admin_);
    QFile::remove(folder);
}

TEST_F(SambaE2E, ARemovedShareGoesAndTheHealthTickRepairsWhatChangedBehindItsBack)
{
    ASSERT_EQ(createShare(QStringLiteral("brief"), QJsonArray{acl("alice", "user", "rw")}).status, 200);
    ASSERT_TRUE(listedShares().contains(QStringLiteral("brief")));
    service_->request("DELETE", QStringLiteral("/api/shares"), R"({"name":"brief"})", admin_);
    EXPECT_FALSE(listedShares().contains(QStringLiteral("brief")));

    // Someone drops "team" from Windows and from the Samba configuration, and has smbd reread it.
    const QByteArray drift("SMB health: share drift detected, republishing");
    const int driftsBefore = service_->output().count(drift);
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
    const pid_t service = pid_t(service_->process()->processId());
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    QFile conf(sambaDir() + QStringLiteral("/shares.conf"));
    const bool truncated = conf.open(QIODevice::WriteOnly | QIODevice::Truncate);
    conf.close();
    const bool reread = truncated && ::kill(smbdPid(), SIGHUP) == 0;
    const bool gone = reread && QTest::qWaitFor([] { return !listedShares().contains(QStringLiteral("team")); }, 15000);
    ASSERT_EQ(::kill(service, SIGCONT), 0);
    ASSERT_TRUE(truncated);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(gone);
    // Let go, the next tick finds the share missing and publishes it again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service_->output().count(drift) > driftsBefore; }, 15000))
        << service_->output().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([] { return listedShares().contains(QStringLiteral("team")); }, 15000));
}

TEST_F(SambaE2E, AKilledSmbdIsStartedAgainByTheHealthTick)
{
    const int before = smbdPid();
    ASSERT_GT(before, 0);
    ASSERT_EQ(::kill(before, SIGKILL), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return smbdPid() != before && smbdPid() > 0 && portListens(); }, 20000));
    EXPECT_EQ(on(QStringLiteral("team"), QStringLiteral("alice%") + kPassword, QStringLiteral("ls")).exitCode, 0);
}

TEST_F(SambaE2E, StoppingSmbFreesThePortAndAPortTakenElsewhereIsReported)
{
    auto control = [](const char* action) {
        return service_->post(QStringLiteral("/api/services"),
                              {{QStringLiteral("id"), QStringLiteral("smb")}, {QStringLiteral("action"), QLatin1String(action)}},
                              admin_);
    };
    const int pid = smbdPid();
    ASSERT_EQ(control("stop").status, 200);
    EXPECT_FALSE(portListens());
    EXPECT_NE(::kill(pid, 0), 0) << "smbd still runs";

    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QStringLiteral("127.0.0.1")), port_));
    control("start");
    QJsonObject status = smbStatus();
    EXPECT_FALSE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QString::number(port_)))
        << status.value(QStringLiteral("message")).toString().toStdString();
    squatter.close();

    ASSERT_EQ(control("start").status, 200);
    status = smbStatus();
    EXPECT_TRUE(status.value(QStringLiteral("running")).toBool()) << status.value(QStringLiteral("message")).toString().toStdString();
    EXPECT_TRUE(portListens());
}

// Without smbd the service says so instead of claiming to run.
TEST(SambaMissing, StatusIsDegradedWithTheReason)
{
    qputenv("KOVA_SMB_BACKEND", "samba");
    qputenv("KOVA_SMB_ADDRESS", "127.0.0.1");
    qputenv("KOVA_SMBD", "/nonexistent/smbd");
    ServiceRun service;
    const QJsonObject smb{{QStringLiteral("enabled"), true}, {QStringLiteral("port"), int(freeTcpPort())}};
    ASSERT_TRUE(service.start(QJsonObject{{QStringLiteral("smb"), smb}}));
    const QString admin = service.login(kAdmin, kAdminPassword);
    QJsonObject status;
    for (const QJsonValue& value : service.get(QStringLiteral("/api/services"), admin).json().value(QStringLiteral("items")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == QLatin1String("smb"))
            status = value.toObject();
    }
    qunsetenv("KOVA_SMBD");
    qunsetenv("KOVA_SMB_BACKEND");
    qunsetenv("KOVA_SMB_ADDRESS");
    EXPECT_FALSE(status.value(QStringLiteral("running")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("degraded")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("message")).toString().contains(QStringLiteral("smbd")))
        << status.value(QStringLiteral("message")).toString().toStdString();
}

} // namespace
