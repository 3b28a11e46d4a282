// Slow readers of a large WebDAV listing, as guests from four addresses and as one account, and
// of a custom site's listing: the answers they leave unread count against the budget every
// listener shares, for each address and account, so the memory they hold stays within a share of
// it (the ceiling is lowered here to 48 MiB, a share to 12 MiB); those beyond are refused 503
// "too_many_connections". The per-address limits are laid on loopback, at the figures every other
// address gets.
#include "site_fixture.h"

#include "support/process_memory.h"

#include <QTcpSocket>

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
    // A folder of `files` files with long names: its listing is some megabytes, more than the
    // kernel's buffers take off our hands.
    void makeFlatFolder(const QString& relative, int files)
    {
        ASSERT_TRUE(QDir().mkpath(path(relative)));
        for (int i = 0; i < files; ++i) {
            QFile file(path(relative + QStringLiteral("/holiday-%1-").arg(i, 5, 10, QLatin1Char('0')))
                       + QString(100, QLatin1Char('p')) + QStringLiteral(".jpg"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }

    struct Held {
        int listed = 0;
        int refused = 0;
        qint64 kib = 0; // what the service took on meanwhile
    };

    // `count` connections from four addresses of 127.0.`round`.x send `request` and read the first
    // 4 KiB of their answers and no more, until each has its status; then what they hold.
    static void readSlowly(quint16 port, const QByteArray& request, int count, int round, Held* held)
    {
        const qint64 before = ownMemoryKiB();
        std::vector<std::unique_ptr<QTcpSocket>> readers;
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->setReadBufferSize(4096); // takes the status line and a little more, then nothing
            ASSERT_TRUE(socket->bind(QHostAddress(QStringLiteral("127.0.%1.%2").arg(round).arg(1 + i % 4))));
            socket->connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(socket->waitForConnected(5000));
            socket->write(request);
            readers.push_back(std::move(socket));
        }
        const auto answered = [&] {
            for (const auto& reader : readers) {
                if (reader->bytesAvailable() < 12 && reader->state() == QAbstractSocket::ConnectedState)
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(QTest::qWaitFor(answered, 120000));
        QTest::qWait(500);
        held->kib = ownMemoryKiB() - before;
        for (const auto& reader : readers) {
            const QByteArray status = reader->peek(12);
            held->listed += status == "HTTP/1.1 207" || status == "HTTP/1.1 200" ? 1 : 0;
            held->refused += status == "HTTP/1.1 503" ? 1 : 0;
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
        EXPECT_EQ(held.listed + held.refused, c.readers);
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
    EXPECT_EQ(held.listed + held.refused, 32);
    EXPECT_LT(held.kib, 100 * 1024) << "KiB";
}

} // namespace
