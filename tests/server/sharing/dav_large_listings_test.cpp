// Slow readers of a large WebDAV listing, as guests from four addresses and as one account, and
// of a custom site's listing: the answers they leave unread count against the budget every
// listener shares, for each address and account, so the memory they hold stays within a share of
// it (the ceiling is lowered here to 48 MiB, a share to 12 MiB); those beyond are refused 503
// "too_many_connections". The per-address limits are laid on loopback, at the figures every other
// address gets.
#include "site_fixture.h"

#include "support/abandoned_requests.h"
#include "support/process_memory.h"
#include "support/slow_head_flood.h"

#include <QTcpSocket>

#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using namespace davtest;

constexpr qint64 kCeiling = 48 * 1024 * 1024;
const bool kHooks = qputenv("KOVA_ADDRESS_LIMITS", "48,24") && qputenv("KOVA_ANSWER_HOLD_BYTES", QByteArray::number(kCeiling));

qint64 ownMemoryKiB() { return testprocess::processMemoryKiB(QCoreApplication::applicationPid(), "VmRSS"); }

class DavLargeListings : public SiteFixture {
protected:
    struct Held {
        int listed = 0;
        int refused = 0;
        qint64 kib = 0; // what the service took on meanwhile
    };

    // `count` connections from four addresses of 127.0.`round`.x send `request` and read the first
    // 4 KiB of their answers and no more, until each has its status; then what they hold. Every
    // request is in the kernel before the server's loop turns, and each status is taken as it
    // arrives: a reader that stopped reading may be closed later, once its answer has stalled
    // for the idle limit (on a loaded machine the listings before the last take that long), and
    // keeps the status it had. A reader closed before any status is a fault of the server's.
    static void readSlowly(quint16 port, const QByteArray& request, int count, int round, Held* held)
    {
        const qint64 before = ownMemoryKiB();
        struct Reader {
            std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
            QByteArray status;
        };
        std::vector<std::unique_ptr<Reader>> readers;
        for (int i = 0; i < count; ++i) {
            auto reader = std::make_unique<Reader>();
            QTcpSocket* socket = reader->socket.get();
            socket->setReadBufferSize(4096); // takes the status line and a little more, then nothing
            ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.%1.%2").arg(round).arg(1 + i % 4))));
            socket->connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(socket->waitForConnected(5000));
            socket->write(request);
            ASSERT_TRUE(socket->waitForBytesWritten(5000));
            QObject::connect(socket, &QIODevice::readyRead, socket, [r = reader.get()] {
                if (r->status.isEmpty() && r->socket->bytesAvailable() >= 12)
                    r->status = r->socket->peek(12);
            });
            readers.push_back(std::move(reader));
        }
        const auto answered = [&] {
            for (const auto& reader : readers) {
                if (reader->status.isEmpty() && reader->socket->state() == QAbstractSocket::ConnectedState)
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(QTest::qWaitFor(answered, 120000));
        QTest::qWait(500);
        held->kib = ownMemoryKiB() - before;
        for (const auto& reader : readers) {
            held->listed += reader->status == "HTTP/1.1 207" || reader->status == "HTTP/1.1 200" ? 1 : 0;
            held->refused += reader->status == "HTTP/1.1 503" ? 1 : 0;
        }
    }
};

TEST_F(DavLargeListings, SlowReadersHoldAShareOfMemory)
{
    ASSERT_TRUE(kHooks);
    ASSERT_NO_FATAL_FAILURE(makeFlatFolder(QStringLiteral("public/flat"), 16000));
    const Reply whole = call("PROPFIND", "/dav/public/flat/", Guest, "Depth: 1\r\n");
    ASSERT_EQ(whole.status, 207);
    std::cout << "one listing: " << whole.body.size() / 1024 << " KiB" << std::endl;
    ASSERT_GT(whole.body.size(), 8 * 1024 * 1024);
    ASSERT_LT(whole.body.size(), kCeiling / 4);

    const struct {
        const char* what;
        Caller caller;
        int readers;
        qint64 mostMiB; // what the budget lets them hold, with room for the allocator's slack
    } cases[] = {
        {"guests from four addresses", Guest, 32, 100},     // four addresses, a share each
        {"one account from four addresses", Admin, 16, 48}, // the account's share
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Held held;
        ASSERT_NO_FATAL_FAILURE(readSlowly(dav.port(), requestBytes("PROPFIND", "/dav/public/flat/", c.caller,
                                                                    "Depth: infinity\r\n"),
                                           c.readers, ++round, &held));
        std::cout << c.what << ": " << held.listed << " listed, " << held.refused << " refused, " << held.kib / 1024
                  << " MiB held by the unread answers" << std::endl;
        EXPECT_GE(held.listed, 1);
        EXPECT_EQ(held.listed + held.refused, c.readers) << "readers closed before any status came";
        // Every listing held whole would take a hundred MiB and more.
        EXPECT_LT(held.kib, c.mostMiB * 1024) << "KiB";
        ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, 20000));
    }
}

// A folder whose listing is larger than a caller's whole share is still listed for him: one answer
// counts at most his share against him, the ceiling bounds it.
TEST_F(DavLargeListings, AListingLargerThanAShareGoesOutWhole)
{
    ASSERT_TRUE(kHooks);
    ASSERT_NO_FATAL_FAILURE(makeFlatFolder(QStringLiteral("public/flat"), 30000));
    for (Caller caller : {Admin, Guest}) {
        const Reply whole = call("PROPFIND", "/dav/public/flat/", caller, "Depth: 1\r\n");
        ASSERT_EQ(whole.status, 207);
        EXPECT_GT(whole.body.size(), kCeiling / 4);
        EXPECT_TRUE(whole.body.contains("holiday-29999-"));
    }
}

// Guests from eight addresses ask for the listing of a large folder and walk away a moment
// later, over and over: a listing whose caller is gone is abandoned, and each caller has one in
// the making at a time, so the household's own listing (a guest of another address) is answered
// meanwhile, and the pool falls quiet once the callers are gone.
TEST_F(DavLargeListings, AbandonedListingsAreDroppedAndTheHouseholdsIsAnswered)
{
    ASSERT_TRUE(kHooks);
    ASSERT_NO_FATAL_FAILURE(makeFlatFolder(QStringLiteral("public/flat"), 16000));
    write(QStringLiteral("public/small/note.txt"), "note");
    std::vector<QHostAddress> sources;
    for (int i = 1; i <= 8; ++i)
        sources.emplace_back(QStringLiteral("127.0.20.%1").arg(i));
    abandoned::Requests attack(dav.port(), sources, 24,
                               requestBytes("PROPFIND", "/dav/public/flat/", Guest, "Depth: infinity\r\n").toStdString(), 300);
    attack.start();
    QTest::qWait(2000); // the attack's listings pile up
    const slowheads::Tally household =
        slowheads::runClientWhile(dav.port(), false, requestBytes("PROPFIND", "/dav/public/small/", Guest, "Depth: 1\r\n"),
                                  40, 250, [] { QTest::qWait(20); }, QHostAddress(QStringLiteral("127.0.0.3")));
    const qint64 heldKiB = ownMemoryKiB();
    attack.stop();
    std::cout << "abandoned listings: " << attack.sent.load() << " asked; household listed " << household.answered2xx
              << " of " << household.sent << "; the process at " << heldKiB / 1024 << " MiB" << std::endl;
    EXPECT_EQ(household.answered2xx, household.sent) << household.statusList();
    EXPECT_LT(heldKiB, 768 * 1024) << "KiB";

    ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, 20000));
    QTest::qWait(500); // listings under way stop at their next step
    const std::clock_t cpuBefore = std::clock();
    QTest::qWait(2000);
    const qint64 cpuMs = qint64(std::clock() - cpuBefore) * 1000 / CLOCKS_PER_SEC;
    std::cout << "with nobody connected: " << cpuMs << " ms of processor time in two seconds" << std::endl;
    EXPECT_LT(cpuMs, 500) << "listings nobody waits for are still being made";
    EXPECT_EQ(call("PROPFIND", "/dav/public/small/", Guest, "Depth: 1\r\n").status, 207);
}

TEST_F(DavLargeListings, SlowReadersOfASiteListingHoldAShareOfMemory)
{
    ASSERT_TRUE(kHooks);
    CustomHttpSite site;
    ASSERT_NO_FATAL_FAILURE(startSite(site));
    ASSERT_NO_FATAL_FAILURE(makeFlatFolder(QStringLiteral("www/site/flat"), 16000));
    Held held;
    ASSERT_NO_FATAL_FAILURE(
        readSlowly(site.config().port, "GET /flat/ HTTP/1.1\r\nHost: nas\r\n\r\n", 32, 9, &held));
    std::cout << "site listing readers: " << held.listed << " listed, " << held.refused << " refused, "
              << held.kib / 1024 << " MiB held by the unread answers" << std::endl;
    EXPECT_GE(held.listed, 1);
    EXPECT_EQ(held.listed + held.refused, 32) << "readers closed before any status came";
    EXPECT_LT(held.kib, 100 * 1024) << "KiB";
}

} // namespace
