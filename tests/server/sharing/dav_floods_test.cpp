// WebDAV stays open to a normal client while others hold every place they can get: requests
// whose bodies keep just above the pace, from one address, which may hold only its share of
// the places, and from forty, where an XML body still arriving gives way to a newcomer (a
// client sends such a small body at once); one account's uploads on pace from forty addresses,
// which hold no more than the account's share; downloads read at a crawl by a caller without
// an account from one device's two addresses, of which the longest held gives way at the
// limit; and refused bodies from forty addresses, whose read-away gives way first. A household
// connection whose request is still on its way keeps its place at a full listener. The
// per-address limits are laid on loopback, at the figures every other address gets.
#include "webdav_fixture.h"
#include "support/slow_head_flood.h"

#include <algorithm>

namespace {

using namespace davtest;

const bool kLimits = qputenv("KOVA_ADDRESS_LIMITS", "48,24");

constexpr int kPlaces = 32;
constexpr int kShare = kPlaces / 2;

// A body announced at 100,000 bytes: 6,000 at once, then a line every 40 ms (about 300 bytes a
// second), on pace for far longer than the test runs.
QByteArray floodHead(const QByteArray& method, const QByteArray& target, const QByteArray& authorization)
{
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: nas\r\n";
    if (!authorization.isEmpty())
        head += "Authorization: " + authorization + "\r\n";
    return head + "Content-Length: 100000\r\n\r\n" + QByteArray(6000, ' ');
}

class DavFloods : public WebDavFixture {};

TEST_F(DavFloods, ANormalClientIsAnsweredWhileOthersHoldThePlaces)
{
    ASSERT_TRUE(kLimits);
    slowheads::raiseDescriptorLimit(16384);
    {
        QFile big(path(QStringLiteral("public/big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(100 << 20));
    }
    const QByteArray xml = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
    const QByteArray client = "PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nDepth: 0\r\nContent-Type: application/xml\r\n"
                              "Content-Length: " + QByteArray::number(xml.size()) + "\r\n\r\n" + xml;
    const QByteArray refusedBody = "PROPFIND /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 1000000\r\n\r\n"
                                   + QByteArray(6000, ' ');
    struct Case {
        const char* what;
        QByteArray head;
        int addresses;
        int sockets;
        int held;              // what the attack comes to hold
        int lineMs = 40;       // a line of body every so often
        qint64 readBuffer = 0; // what each attacking socket reads of its answer (0: all)
    } cases[] = {
        {"PROPFIND bodies from one address", floodHead("PROPFIND", "/dav/public/", QByteArray()), 1, 40, kShare},
        {"uploads on pace from one address", floodHead("PUT", "/dav/public/slow.bin", basic("admin", "maple735")), 1, 40,
         kShare},
        {"PROPFIND bodies from forty addresses", floodHead("PROPFIND", "/dav/public/", QByteArray()), 40, 80, kPlaces},
        {"one account's uploads on pace from forty addresses",
         floodHead("PUT", "/dav/homes/slow.bin", basic("alice", "wonder-42")), 40, 40, kShare},
        {"crawling downloads from one device's two addresses", "GET /dav/public/big.bin HTTP/1.1\r\nHost: nas\r\n\r\n", 2,
         40, kPlaces, 1000, 4096},
        // Their clients read too little of the refusal to see its end, and send on.
        {"refused bodies from forty addresses", refusedBody, 40, 400, kPlaces, 40, 64},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Addresses of their own: the address limits keep no memory of an earlier round.
        std::vector<QHostAddress> sources;
        ++round;
        for (int i = 1; i <= c.addresses; ++i)
            sources.emplace_back(QStringLiteral("127.0.%1.%2").arg(round).arg(i));
        slowheads::Flood flood(dav.port(), false, c.sockets, c.lineMs, c.head);
        flood.setSources(sources);
        flood.setReadBufferSize(c.readBuffer);
        flood.start();
        slowheads::Turner turn{[this] { return dav.connectionCount(); }};
        turn.untilFull(c.held, 20000);
        const slowheads::Tally tally = slowheads::runClientWhile(dav.port(), false, client, 40, 250, [&] { turn(); },
                                                                 QHostAddress(QStringLiteral("127.0.0.3")));
        flood.stop();
        EXPECT_GE(turn.most, c.held) << "the attack never took its places";
        if (c.addresses == 1) { // its share, and the client's place (closed a moment late)
            EXPECT_LE(turn.most, kShare + 2);
        }
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << tally.statusList();
        ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, httptest::kWaitMs));
    }
}

// At the limit a household connection just taken, its request not come yet, is not the one that
// gives way to a crowd's newcomer: the crowd's places go, its silent ones as before. The crowd
// holds every place from three addresses, each below its share, so the listener's own choice
// decides.
TEST_F(DavFloods, AHouseholdConnectionWhoseRequestIsOnItsWayKeepsItsPlace)
{
    ASSERT_TRUE(kLimits);
    {
        QFile big(path(QStringLiteral("public/big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(100 << 20));
    }
    const QByteArray options = requestBytes("OPTIONS", "/dav/public/", Guest);
    struct Case {
        const char* what;
        QByteArray request; // what each of the crowd sends; it reads nothing back
    } cases[] = {
        {"guests' downloads that crawl", "GET /dav/public/big.bin HTTP/1.1\r\nHost: nas\r\n\r\n"},
        {"connections that say nothing", QByteArray()},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        const auto crowdAddress = [round](int i) { return QHostAddress(QStringLiteral("127.0.%1.%2").arg(round).arg(1 + i % 3)); };
        std::vector<std::unique_ptr<httptest::Client>> crowd;
        for (int i = 0; i < kPlaces; ++i) {
            crowd.push_back(std::make_unique<httptest::Client>());
            QObject::disconnect(crowd.back()->socket(), &QIODevice::readyRead, nullptr, nullptr);
            crowd.back()->socket()->setReadBufferSize(4096);
            ASSERT_TRUE(crowd.back()->connectTo(dav.port(), QHostAddress::LocalHost, crowdAddress(i)));
            crowd.back()->send(c.request);
        }
        ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == kPlaces; }, httptest::kWaitMs));
        QTest::qWait(200); // the last requests are read

        httptest::Client household;
        ASSERT_TRUE(household.connectTo(dav.port(), QHostAddress::LocalHost, QHostAddress(QStringLiteral("127.0.0.3"))));
        httptest::Client newcomer; // taken after the household's connection
        ASSERT_TRUE(newcomer.connectTo(dav.port(), QHostAddress::LocalHost, crowdAddress(0)));
        EXPECT_EQ(newcomer.request(options).status, 200);
        EXPECT_TRUE(household.isOpen());
        EXPECT_EQ(household.request(options).status, 200);
        crowd.clear();
        ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, httptest::kWaitMs));
    }
}

// An upload fallen behind that gives way to its own account's newcomer at the account's share
// hears why it ends, and when to come again, where it was cut off without a word.
TEST_F(DavFloods, AnUploadThatGivesWayToItsAccountsNewcomerHearsWhy)
{
    ASSERT_TRUE(kLimits);
    std::vector<std::unique_ptr<httptest::Client>> uploads;
    for (int i = 0; i < kShare; ++i) {
        uploads.push_back(std::make_unique<httptest::Client>());
        const QHostAddress from(QStringLiteral("127.0.9.%1").arg(1 + i % 2));
        ASSERT_TRUE(uploads.back()->connectTo(dav.port(), QHostAddress::LocalHost, from));
        // 1,000 bytes of 100,000, then nothing: behind the pace from the start.
        uploads.back()->send("PUT /dav/public/up-" + QByteArray::number(i) + ".bin HTTP/1.1\r\nHost: nas\r\nAuthorization: "
                             + authorization(Admin) + "\r\nContent-Length: 100000\r\n\r\n" + QByteArray(1000, 'u'));
    }
    // Every head is read and its first bytes are in the upload's hidden file.
    const auto bodiesBegun = [this] {
        const QFileInfoList parts = QDir(path(QStringLiteral("public")))
                                        .entryInfoList({QStringLiteral(".up-*")}, QDir::Files | QDir::Hidden);
        return parts.size() == kShare
               && std::all_of(parts.cbegin(), parts.cend(), [](const QFileInfo& part) { return part.size() == 1000; });
    };
    ASSERT_TRUE(QTest::qWaitFor(bodiesBegun, httptest::kWaitMs));

    httptest::Client newcomer;
    ASSERT_TRUE(newcomer.connectTo(dav.port(), QHostAddress::LocalHost, QHostAddress(QStringLiteral("127.0.9.3"))));
    EXPECT_EQ(newcomer.request(requestBytes("PUT", "/dav/public/new.bin", Admin, QByteArray(), "new")).status, 201);

    int told = 0;
    for (const auto& upload : uploads) {
        Reply reply;
        if (!upload->read(&reply, false, 200))
            continue;
        ++told;
        EXPECT_EQ(reply.status, 503);
        EXPECT_FALSE(reply.header(QStringLiteral("retry-after")).isEmpty());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !upload->isOpen(); }, httptest::kWaitMs));
    }
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("public/up-0.bin"))));
}

} // namespace

namespace {

QStringList notifierWarnings;

void keepNotifierWarnings(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.contains(QLatin1String("QSocketNotifier")))
        notifierWarnings << message;
}

// Downloads read at a crawl by forty sockets of one device's two addresses, each reconnecting
// when closed: at the limit the one held longest gives way while the server waits for room to
// send it. Every cut download's socket closes with nothing said about its descriptor.
TEST_F(DavFloods, CutDownloadsLeaveNoWarningAboutTheirSockets)
{
    ASSERT_TRUE(kLimits);
    {
        QFile big(path(QStringLiteral("public/big.bin")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(100 << 20));
    }
    LogCapture log;
    notifierWarnings.clear();
    const QtMessageHandler before = qInstallMessageHandler(keepNotifierWarnings);
    slowheads::Flood flood(dav.port(), false, 40, 1000, "GET /dav/public/big.bin HTTP/1.1\r\nHost: nas\r\n\r\n");
    flood.setSources({QHostAddress(QStringLiteral("127.0.9.1")), QHostAddress(QStringLiteral("127.0.9.2"))});
    flood.setReadBufferSize(4096);
    flood.start();
    slowheads::Turner turn{[this] { return dav.connectionCount(); }};
    turn.untilFull(kPlaces, 20000);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3000)
        turn();
    flood.stop();
    const bool emptied = QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, httptest::kWaitMs);
    qInstallMessageHandler(before);
    EXPECT_TRUE(emptied);
    EXPECT_TRUE(log.text().contains(QLatin1String("closed to make room"))) << "no download gave way";
    EXPECT_EQ(notifierWarnings.size(), 0) << notifierWarnings.value(0).toStdString();
}

} // namespace
