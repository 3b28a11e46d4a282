// smbd under what a household does to it: bind-address moves with copies in flight and a
// folder watched for changes, a flood of connection attempts beside a copy, a storage-root
// move, ports that are taken, and what the list offers whom. The real kova-service with its
// private smbd, smbclient on loopback and from a "phone" in a network namespace.
#include "samba_transfer_support.h"

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace sambatest;

namespace {

constexpr int kCopyBytes = 48 * 1024 * 1024;
constexpr qint64 kHoldAt = 8 * 1024 * 1024;

QString user(const char* name) { return QLatin1String(name) + QLatin1Char('%') + kPassword; }

Reply setBindAddress(SambaRun& run, const QString& address)
{
    return run.service().request("PATCH", QStringLiteral("/api/settings"),
                                 QStringLiteral(R"({"bindAddress":"%1"})").arg(address).toUtf8(), run.admin());
}

int told(SambaRun& run, const char* text) { return occurrences(run.service().output(), QLatin1String(text)); }

QStringList sharesOffered(const SambaRun& run, const QString& who)
{
    const SmbResult result = run.smb({QStringLiteral("-L"), QStringLiteral("127.0.0.1"), QStringLiteral("-g")}, who);
    QStringList names;
    for (const QString& line : result.output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Disk|")))
            names << line.section(QLatin1Char('|'), 1, 1);
    }
    return names;
}

// A phone and a box with SMB on every address, bob's source file in his home.
class SambaPhone : public ::testing::Test {
protected:
    void SetUp() override
    {
        qunsetenv("KOVA_SMB_ADDRESS");
        ASSERT_TRUE(phone_.ok());
        ASSERT_TRUE(run_.start({{QStringLiteral("bindAddress"), QStringLiteral("0.0.0.0")}}))
            << run_.service().output().toStdString();
        ASSERT_EQ(run_.createUser(QStringLiteral("bob")).status, 200);
        bytes_ = randomBytes(kCopyBytes);
        ASSERT_TRUE(writeFile(stored(QStringLiteral("homes/bob/source.bin")), bytes_));
        ASSERT_TRUE(QTest::qWaitFor([&] { return fromPhone(QStringLiteral("ls")).exitCode == 0; }, 20000));
    }

    QStringList phoneArguments(const QString& who) const
    {
        return phone_.command(QStringLiteral("smbclient"),
                              {QStringLiteral("-p"), QString::number(run_.port()), QStringLiteral("-t"), QStringLiteral("30"),
                               QStringLiteral("//%1/homes").arg(phone_.boxAddress()), QStringLiteral("-U"), who});
    }
    SmbResult fromPhone(const QString& commands) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("ip"), phoneArguments(user("bob")) << QStringLiteral("-c") << commands);
        process.waitForFinished(60000);
        return SmbResult{process.exitCode(), QString::fromUtf8(process.readAll())};
    }
    std::unique_ptr<HeldCopy> phoneCopy(HeldCopy::Way way, const QString& remote)
    {
        return std::make_unique<HeldCopy>(way, QStringLiteral("ip"), phoneArguments(user("bob")), remote, bytes_, kHoldAt,
                                          QDir::tempPath());
    }

    const ScopedEnv backend_{"KOVA_SMB_BACKEND", "samba"};
    const ScopedEnv health_{"KOVA_TEST_SMB_HEALTH_MS", "1000"};
    PhoneNamespace phone_;
    SambaRun run_;
    QByteArray bytes_;
};

// From every address to the one the phone copies on: its copies go on through the move and
// through the health ticks while it waits, since the health check probes where smbd listens.
TEST_F(SambaPhone, MovingFromEveryAddressToTheOneAPhoneCopiesOnKeepsItsCopies)
{
    auto put = phoneCopy(HeldCopy::Way::Put, QStringLiteral("upload.bin"));
    auto get = phoneCopy(HeldCopy::Way::Get, QStringLiteral("source.bin"));
    ASSERT_TRUE(put->held());
    ASSERT_TRUE(get->held());
    const int smbd = run_.smbdPid();

    const Reply saved = setBindAddress(run_, phone_.boxAddress());
    ASSERT_EQ(saved.status, 200) << saved.body.toStdString();
    QTest::qWait(5000); // several health ticks while the move waits
    EXPECT_EQ(run_.smbdPid(), smbd) << "smbd was started again under the copies";

    QString putOutput, getOutput;
    auto log = [&] { return run_.service().output().right(4000).toStdString(); };
    EXPECT_TRUE(put->finish(&putOutput)) << putOutput.toStdString() << log();
    EXPECT_TRUE(get->finish(&getOutput)) << getOutput.toStdString() << log();
    EXPECT_TRUE(fileBytes(stored(QStringLiteral("homes/bob/upload.bin"))) == bytes_) << "the upload differs";
    EXPECT_EQ(told(run_, "was not serving"), 0) << log();
    EXPECT_TRUE(QTest::qWaitFor([&] { return told(run_, "smbd restarted to listen on " + phone_.boxAddress().toLatin1()) == 1; },
                                20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fromPhone(QStringLiteral("ls")).exitCode == 0; }, 30000));
}

// A file manager watching a folder holds it open without copying: the move to every address
// lets the phone in at once, and the log never speaks of copies.
TEST_F(SambaPhone, AFolderWatchedForChangesDoesNotHoldAMoveBack)
{
    ASSERT_EQ(setBindAddress(run_, QStringLiteral("127.0.0.1")).status, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fromPhone(QStringLiteral("ls")).exitCode != 0; }, 30000));
    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::MergedChannels);
    watcher.start(QStringLiteral("smbclient"),
                  run_.smbArguments({QStringLiteral("//127.0.0.1/homes")}, user("bob"))
                      << QStringLiteral("-c") << QStringLiteral("notify \\"));
    ASSERT_TRUE(watcher.waitForStarted(10000));
    QTest::qWait(2000); // the watch is open
    ASSERT_EQ(watcher.state(), QProcess::Running) << watcher.readAll().toStdString();

    ASSERT_EQ(setBindAddress(run_, QStringLiteral("0.0.0.0")).status, 200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fromPhone(QStringLiteral("ls")).exitCode == 0; }, 30000))
        << run_.service().output().right(3000).toStdString();
    EXPECT_EQ(told(run_, "copying"), 0);
    watcher.kill();
    watcher.waitForFinished(5000);
}

// Connection attempts from one address, 64 at a time, as fast as smbd takes them, each sending an
// SMB2 NEGOTIATE, for at most `seconds` and `limit` attempts.
class ConnectFlood {
public:
    ConnectFlood(quint16 port, int seconds, int limit) : limit_(limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (int t = 0; t < 64; ++t) {
            threads_.emplace_back([this, port, deadline, limit] {
                while (!stop_ && std::chrono::steady_clock::now() < deadline && attempts_.fetch_add(1) < limit)
                    attempt(port);
            });
        }
    }
    ~ConnectFlood()
    {
        stop_ = true;
        finish();
    }
    // Waits for the flood's end; answers how many attempts it made.
    int finish()
    {
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
        return std::min(attempts_.load(), limit_);
    }

private:
    // An SMB2 NEGOTIATE (dialects 2.1 and 3.0) in its NetBIOS frame.
    static QByteArray negotiateFrame()
    {
        QByteArray header(64, '\0');
        header.replace(0, 4, "\xFESMB");
        header[4] = 64; // structure size
        header[14] = 1; // credits asked
        QByteArray body(36, '\0');
        body[0] = 36; // structure size
        body[2] = 2;  // dialect count
        body[4] = 1;  // signing enabled
        body.append(QByteArray("\x10\x02\x00\x03", 4));
        QByteArray frame(4, '\0');
        frame[3] = char(header.size() + body.size());
        return frame + header + body;
    }

    static void attempt(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval wait{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        static const QByteArray negotiate = negotiateFrame();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            ::send(fd, negotiate.constData(), size_t(negotiate.size()), MSG_NOSIGNAL);
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> attempts_{0};
    int limit_;
    std::vector<std::thread> threads_;
};

// A busy smbd that serves its sessions on is never started again by the health check: bob's
// copy, paced, finishes whole beside a bounded connect flood.
TEST(SambaHealth, AConnectFloodBesideAPacedCopyRestartsNothing)
{
    const SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_EQ(run.createUser(QStringLiteral("bob")).status, 200);
    const QByteArray bytes = randomBytes(kCopyBytes);
    const int smbd = run.smbdPid();
    auto put = std::make_unique<HeldCopy>(HeldCopy::Way::Put, QStringLiteral("smbclient"),
                                          run.smbArguments({QStringLiteral("//127.0.0.1/homes")}, user("bob")),
                                          QStringLiteral("paced.bin"), bytes, kHoldAt, QDir::tempPath());
    ASSERT_TRUE(put->held());
    ConnectFlood flood(run.port(), 12, 60000);
    // The copy goes on at 3 MiB/s beside the flood, and beyond it.
    put->release(3 * 1024 * 1024);
    const int attempts = flood.finish();
    QString output;
    EXPECT_TRUE(put->finish(&output)) << output.toStdString();
    EXPECT_TRUE(fileBytes(stored(QStringLiteral("homes/bob/paced.bin"))) == bytes) << "the copy differs";
    EXPECT_EQ(told(run, "was not serving"), 0) << attempts << " attempts";
    EXPECT_EQ(run.smbdPid(), smbd);
    std::fprintf(stderr, "connect flood: %d attempts, %d restarts\n", attempts, told(run, "was not serving"));
}

// SMB started with the Start button (autostart off) pauses for a storage-root move and serves
// again from the new root after it.
TEST(SambaStorageRoot, SmbStartedByHandServesAgainAfterAStorageRootMove)
{
    const SambaEnvironment environment;
    SambaRun run;
    ServiceRun& service = run.service();
    ASSERT_TRUE(run.startByHand()) << service.output().toStdString();
    const QString admin = run.admin();
    ASSERT_TRUE(writeFile(stored(QStringLiteral("public/before.txt")), "before\n"));

    const QString newRoot = QFileInfo(service.dataDir()).absolutePath() + QStringLiteral("/moved-root");
    const Reply moved = service.request("PATCH", QStringLiteral("/api/settings"),
                                        QJsonDocument(QJsonObject{{QStringLiteral("storageRoot"), newRoot},
                                                                  {QStringLiteral("confirmStorageMigrate"), true}})
                                            .toJson(QJsonDocument::Compact),
                                        admin, QString(), 90000); // the copy and SMB's start again
    ASSERT_EQ(moved.status, 200) << moved.body.toStdString();
    ASSERT_EQ(moved.json().value(QStringLiteral("storageMigrate")).toObject().value(QStringLiteral("status")).toString(),
              QStringLiteral("migrated"));

    EXPECT_TRUE(QTest::qWaitFor([&] { return smbStatus(service, admin).value(QStringLiteral("running")).toBool(); }, 20000))
        << QJsonDocument(smbStatus(service, admin)).toJson().toStdString();
    const SmbResult listed = run.on(QStringLiteral("public"), QString(), QStringLiteral("ls"));
    EXPECT_EQ(listed.exitCode, 0) << listed.output.toStdString();
    EXPECT_TRUE(listed.output.contains(QStringLiteral("before.txt"))) << listed.output.toStdString();
}

// A port that is ours already or another program's is refused like the other ports, and SMB
// serves on where it was.
TEST(SambaPort, ATakenPortIsRefusedAndSmbServesOn)
{
    const SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, 0));
    struct Case {
        const char* what;
        quint16 port;
    };
    const Case cases[] = {{"our own HTTP port", run.service().port()}, {"another program's port", squatter.serverPort()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply saved = run.patch("/api/settings", {{QStringLiteral("smb"), QJsonObject{{QStringLiteral("port"), int(c.port)}}}});
        EXPECT_EQ(saved.status, 400) << saved.body.toStdString();
        EXPECT_EQ(saved.text("error"), QStringLiteral("port_in_use"));
        const Reply settings = run.service().get(QStringLiteral("/api/settings"), run.admin());
        EXPECT_EQ(settings.json().value(QStringLiteral("smb")).toObject().value(QStringLiteral("port")).toInt(), int(run.port()));
        EXPECT_TRUE(run.status().value(QStringLiteral("running")).toBool());
        EXPECT_EQ(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0);
    }
}

// Nobody is offered what refuses him: a guest, while a share's group has no SMB account yet
// (its list lets no one in), and a family member, who has no home.
TEST(SambaOffer, EachCallerIsOfferedOnlyWhatHeMayOpen)
{
    const SambaEnvironment environment;
    SambaRun run;
    ASSERT_TRUE(run.start()) << run.service().output().toStdString();
    ASSERT_EQ(run.createShare(QStringLiteral("den"), QJsonArray{aclEntry("kova_family", "group", "rw")}).status, 200);
    // A caller without an account is given no list (the switch that keeps the accounts from him
    // keeps the shares too); he opens what a guest may by its name, and nothing else.
    EXPECT_TRUE(sharesOffered(run, QString()).isEmpty());
    EXPECT_EQ(run.on(QStringLiteral("public"), QString(), QStringLiteral("ls")).exitCode, 0);
    EXPECT_NE(run.on(QStringLiteral("den"), QString(), QStringLiteral("ls")).exitCode, 0);

    ASSERT_EQ(run.createUser(QStringLiteral("alice"), QStringLiteral("kova_family")).status, 200);
    const QStringList alice = sharesOffered(run, user("alice"));
    EXPECT_TRUE(alice.contains(QStringLiteral("media"))) << alice.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(alice.contains(QStringLiteral("den"))) << alice.join(QLatin1Char(',')).toStdString();
    for (const QString& share : alice) {
        SCOPED_TRACE(share.toStdString());
        EXPECT_EQ(run.on(share, user("alice"), QStringLiteral("ls")).exitCode, 0) << "offered but refused";
    }
}

} // namespace
