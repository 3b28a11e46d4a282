// The real kova-service under hostile callers on the main and LAN ports, with a household client
// on an address of its own asking four times a second: idle kept-alive connections, one account's
// slow bodies and uploads, and heads that could be read two ways. Windows are shortened through
// the pace hooks; the per-address limits other addresses get are laid on loopback, where the
// attack's addresses live, except for the flood from 127.0.0.1 alone, which has none.
#include "router_service_support.h"
#include "stream_e2e_support.h"

#include "server/http/http_test_support.h"
#include "support/slow_head_flood.h"

using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("wonder-42");
// The household signs in as another member, so the attacker's session stays among her newest.
const QString kHouseholdUser = QStringLiteral("bob");
const QHostAddress kHousehold(QStringLiteral("127.0.0.3"));
const QByteArray kHealth = "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n";

QByteArray signInRequest()
{
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("username"), kHouseholdUser}, {QStringLiteral("password"), kPassword}})
                                .toJson(QJsonDocument::Compact);
    return "POST /api/auth/login HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

struct Attack {
    const char* port; // "main" or "LAN"
    int addresses;    // 0: 127.0.0.1 alone
    int sockets;
};

class FloodFixture : public ::testing::Test {
protected:
    static void startService(ServiceRun*& service, bool addressLimits)
    {
        slowheads::raiseDescriptorLimit(16384);
        if (addressLimits)
            qputenv("KOVA_ADDRESS_LIMITS", "48,24");
        qputenv("KOVA_HEAD_PACE_MS", "1500,3000");
        qputenv("KOVA_BODY_PACE_MS", "1000,500");
        service = new ServiceRun;
        const bool created = service->store().createUser(kUser, kPassword, QStringLiteral("kova_users"), -1)
                             && service->store().createUser(kHouseholdUser, kPassword, QStringLiteral("kova_users"), -1);
        const bool started = created && service->start(QJsonObject(), true);
        for (const char* hook : {"KOVA_ADDRESS_LIMITS", "KOVA_HEAD_PACE_MS", "KOVA_BODY_PACE_MS"})
            qunsetenv(hook);
        ASSERT_TRUE(started) << service->output().toStdString();
        ASSERT_NE(service->lanPort(), 0);
    }

    // Runs `attack` with every socket sending `first` once connected (then `trickle` every 100 ms
    // when given), and the household's `request` forty times meanwhile; expects nearly all of
    // them answered 2xx. Returns the connections the attack made.
    static int expectHouseholdServed(ServiceRun* service, const Attack& attack, const QByteArray& first,
                                      const QByteArray& trickle, const QByteArray& request, int reconnectDelayMs = 0)
    {
        const quint16 port = qstrcmp(attack.port, "main") == 0 ? service->port() : service->lanPort();
        SCOPED_TRACE(std::string(attack.port) + " port, " + std::to_string(attack.sockets) + " sockets from "
                     + (attack.addresses == 0 ? std::string("127.0.0.1") : std::to_string(attack.addresses) + " addresses"));
        slowheads::Flood flood(port, false, attack.sockets, trickle.isEmpty() ? 0 : 100, first);
        flood.setTrickle(trickle);
        flood.setReconnectDelayMs(reconnectDelayMs);
        if (attack.addresses > 0)
            flood.setSources(slowheads::attackAddresses(attack.addresses));
        flood.start();
        QElapsedTimer clock;
        clock.start();
        while (flood.established.load() < attack.sockets && clock.elapsed() < 20000)
            QTest::qWait(20);
        const slowheads::Tally tally =
            slowheads::runClientWhile(port, false, request, 40, 250, [] { QTest::qWait(20); }, kHousehold);
        flood.stop();
        EXPECT_GE(flood.established.load(), std::min(attack.sockets, 256)) << "the attack never got going";
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
        EXPECT_TRUE(service->running());
        return flood.established.load();
    }
};

class AddressFloodsE2ETest : public FloodFixture {
protected:
    static void SetUpTestSuite()
    {
        startService(service_, true);
        if (service_)
            token_ = service_->login(kUser, kPassword).toUtf8();
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(service_, nullptr);
        ASSERT_FALSE(token_.isEmpty());
    }

    static ServiceRun* service_;
    static QByteArray token_;
};

ServiceRun* AddressFloodsE2ETest::service_ = nullptr;
QByteArray AddressFloodsE2ETest::token_;

class LoopbackFloodsE2ETest : public FloodFixture {
protected:
    static void SetUpTestSuite() { startService(service_, false); }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(service_, nullptr); }

    static ServiceRun* service_;
};

ServiceRun* LoopbackFloodsE2ETest::service_ = nullptr;

const QByteArray kKeptAliveHealth = "GET /api/health HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n";

// Connections that ask once with keep-alive, read the answer and fall silent, coming back 50 ms
// after being closed: at the cap, the silent ones give way to the household.
TEST_F(AddressFloodsE2ETest, IdleKeptAliveConnectionsGiveWayToTheHousehold)
{
    for (const Attack& attack : {Attack{"main", 6, 400}, Attack{"main", 40, 400}, Attack{"LAN", 300, 400}})
        expectHouseholdServed(service_, attack, kKeptAliveHealth, QByteArray(), kHealth, 50);
}

TEST_F(LoopbackFloodsE2ETest, IdleKeptAliveConnectionsFromOneAddressGiveWayToTheHousehold)
{
    expectHouseholdServed(service_, Attack{"main", 0, 400}, kKeptAliveHealth, QByteArray(), kHealth, 50);
}

// Nine of one account's bodies announce together all the memory bodies may take, and come at
// their pace (6,000 bytes, then a steady trickle): sign-ins keep being answered on both ports.
TEST_F(AddressFloodsE2ETest, AnAccountsAnnouncedBodiesLeaveRoomForSignIns)
{
    constexpr qint64 kEach = (qint64(256) * 1048576 - 1) / 9;
    const QByteArray mkdir = "POST /api/files/mkdir HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
                             "Authorization: Bearer " + token_ + "\r\nContent-Length: " + QByteArray::number(kEach)
                             + "\r\n\r\n" + QByteArray(6000, ' ');
    for (const char* port : {"main", "LAN"}) {
        // 1,000 bytes a second: well above the body pace, so that a loaded machine never makes them fall behind.
        const int made = expectHouseholdServed(service_, Attack{port, 1, 9}, mkdir, QByteArray(100, ' '), signInRequest());
        EXPECT_EQ(made, 9) << port << " port: the attack's bodies were not held";
    }
}

// One account's uploads of a gigabyte at 300 bytes a second, from seven addresses: they hold at
// most a share of the places, and the household finds room.
TEST_F(AddressFloodsE2ETest, OneAccountsSlowUploadsLeaveThePortToTheHousehold)
{
    const QByteArray upload = "POST /api/files/upload?path=/home/flood.bin HTTP/1.1\r\nHost: nas\r\n"
                              "Content-Type: application/octet-stream\r\nAuthorization: Bearer " + token_
                              + "\r\nContent-Length: 1000000000\r\n\r\n" + QByteArray(6000, 'u');
    expectHouseholdServed(service_, Attack{"main", 7, 300}, upload, QByteArray(30, 'u'), kHealth);
    EXPECT_TRUE(service_->output().contains("Stream upload start")) << "no upload of the attack was taken";
}

// 288 listings of a folder of 20,000 files (some 4 MB each) asked by one account from six
// addresses, each read at a crawl (4 KiB taken, then nothing): what the unread answers hold stays
// within the account's share, and the household keeps being answered.
TEST_F(AddressFloodsE2ETest, SlowReadersOfLargeListingsHoldAShareOfMemory)
{
    const QString folder = homesDir() + QStringLiteral("/") + kUser + QStringLiteral("/many");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 0; i < 20000; ++i) {
        // Long names: each answer is some megabytes, more than the kernel's buffers take off our hands.
        QFile file(folder + QStringLiteral("/holiday-%1-").arg(i, 5, 10, QLatin1Char('0')) + QString(100, QLatin1Char('p'))
                   + QStringLiteral(".jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const qint64 pid = service_->process()->processId();
    const qint64 before = streamtest::processMemoryKiB(pid, "VmRSS");
    const QByteArray listing = "GET /api/files/list?path=/home/many HTTP/1.1\r\nHost: nas\r\nAuthorization: Bearer " + token_
                               + "\r\n\r\n";
    slowheads::Flood readers(service_->port(), false, 288, 0, listing);
    readers.setSources(slowheads::attackAddresses(6));
    readers.setReadBufferSize(4096);
    readers.start();
    QElapsedTimer clock;
    clock.start();
    while (readers.established.load() < 288 && clock.elapsed() < 20000)
        QTest::qWait(20);
    const slowheads::Tally tally =
        slowheads::runClientWhile(service_->port(), false, kHealth, 40, 250, [] { QTest::qWait(20); }, kHousehold);
    QTest::qWait(15000); // every listing asked for is made and handed to its connection
    const qint64 peak = streamtest::processMemoryKiB(pid, "VmHWM");
    readers.stop();
    std::cout << "slow listing readers: household answered " << tally.answered2xx << " of " << tally.sent
              << "; service memory " << before / 1024 << " MiB before, peak " << peak / 1024 << " MiB" << std::endl;
    EXPECT_GE(readers.established.load(), 288);
    EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
    // 288 answers of some megabytes held whole would take a gigabyte.
    EXPECT_LT(peak - before, 256 * 1024) << "KiB held by the unread answers";
    EXPECT_TRUE(service_->running());
}

// A head has one reading on the main and LAN ports: two differing lengths are refused and end the
// connection, so the announced bytes are never served as a request; the first empty line ends a
// head however its lines end, so a field behind it is never read into it.
TEST_F(AddressFloodsE2ETest, OneHeadHasOneReading)
{
    QByteArray smuggled = "GET /api/health?smuggled=1 HTTP/1.1\r\nHost: nas\r\nX: ";
    smuggled += QByteArray(64 - smuggled.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(smuggled.size(), 64);
    struct Case {
        const char* name;
        QByteArray head;
        QByteArray after; // a moment later, in a segment of its own
        int status;
    };
    const Case cases[] = {
        {"lengths 0 then 64",
         "POST /api/auth/logout HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nContent-Length: 0\r\nContent-Length: 64\r\n\r\n",
         smuggled, 400},
        {"lengths 64 then 0",
         "POST /api/auth/logout HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\nContent-Length: 64\r\nContent-Length: 0\r\n\r\n",
         smuggled, 400},
        {"lf cr lf ends the head",
         "GET /api/auth/me HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\n\r\nAuthorization: Bearer " + token_ + "\r\n\r\n",
         QByteArray(), 401},
        {"bare lf head", "GET /api/auth/me HTTP/1.1\nHost: nas\nAuthorization: Bearer " + token_ + "\n\n", QByteArray(), 200},
    };
    for (const char* port : {"main", "LAN"}) {
        for (const Case& c : cases) {
            const std::string what = std::string(port) + " port, " + c.name;
            httptest::Client client;
            ASSERT_TRUE(client.connectTo(qstrcmp(port, "main") == 0 ? service_->port() : service_->lanPort(),
                                         QHostAddress::LocalHost, kHousehold))
                << what;
            ASSERT_EQ(client.request("GET /api/health HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n").status, 200)
                << what;
            client.send(c.head);
            httptest::Reply reply;
            ASSERT_TRUE(client.read(&reply, false, 5000)) << what << ": no answer";
            EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body.constData();
            if (!c.after.isEmpty())
                EXPECT_TRUE(httptest::sendLaterAndSeeClosed(client, c.after)) << what << ": the connection stays open";
            // Nothing behind it is answered as a request of its own with a success.
            for (const httptest::Reply& more : httptest::laterReplies(client, 300))
                EXPECT_NE(more.status, 200) << what << ": " << more.body.constData();
        }
    }
}

// A field line has one reading on the main, LAN and WebDAV ports: a name with a blank before its
// colon, a line folded onto the one before it, a carriage return that ends no line are refused
// with 400 and the connection ends, so the field they carry never signs a request in.
TEST_F(AddressFloodsE2ETest, FieldLinesReadTwoWaysAreRefusedAndClosed)
{
    const quint16 davPort = service_->webdavPort();
    ASSERT_NE(davPort, 0);
    const QByteArray bearer = "Bearer " + token_;
    const QByteArray basic = "Basic " + (kUser + QStringLiteral(":") + kPassword).toUtf8().toBase64();
    const struct {
        const char* name;
        QByteArray lines; // behind "X-A: a", each holding the caller's credentials
    } cases[] = {
        {"space before the colon", "Authorization : %1\r\n"},
        {"folded line", " Authorization: %1\r\n"},
        {"line of a carriage return alone", "\r\r\nAuthorization: %1\r\n"},
        {"carriage return before a line", "\rAuthorization: %1\r\n"},
    };
    const struct {
        const char* name;
        quint16 port;
        QByteArray start;
        QByteArray credentials;
    } ports[] = {
        {"main", service_->port(), "GET /api/auth/me HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n", bearer},
        {"LAN", service_->lanPort(), "GET /api/auth/me HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n", bearer},
        {"WebDAV", davPort, "PROPFIND /dav/homes/ HTTP/1.1\r\nHost: nas\r\nDepth: 0\r\nContent-Length: 0\r\n", basic},
    };
    for (const auto& port : ports) {
        for (const auto& c : cases) {
            const std::string what = std::string(port.name) + " port, " + c.name;
            httptest::Client client;
            ASSERT_TRUE(client.connectTo(port.port, QHostAddress::LocalHost, kHousehold)) << what;
            client.send(port.start + "X-A: a\r\n" + QByteArray(c.lines).replace("%1", port.credentials) + "\r\n");
            httptest::Reply reply;
            ASSERT_TRUE(client.read(&reply, false, 5000)) << what << ": no answer";
            EXPECT_EQ(reply.status, 400) << what << ": " << reply.body.constData();
            EXPECT_TRUE(client.waitClosed(5000)) << what << ": the connection stays open";
        }
    }
}

} // namespace
