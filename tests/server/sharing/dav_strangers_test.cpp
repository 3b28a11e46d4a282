// Strangers (callers from outside the household's own network, without an account) crowd WebDAV
// and a custom site from many addresses while a guest of the household (a private IPv4 address, a
// ULA IPv6 one) lists a folder or downloads two files at once: what gives way is a stranger's
// place, and strangers' listings take their turns together, so the household is served whole.
// Everything runs in a network namespace of the test's own, whose loopback interface holds the
// strangers' addresses (routed-looking IPv4 /16s, /64s of one IPv6 /48) and the household's.
#include "site_fixture.h"

#include "support/abandoned_requests.h"
#include "support/program_run.h"
#include "support/slow_head_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace davtest;

const QHostAddress kHouseholdV4(QStringLiteral("10.77.0.2"));
const QHostAddress kHouseholdV6(QStringLiteral("fd77::2"));
constexpr int kStrangersV4 = 128;
constexpr int kFreshStrangers = 2400;
constexpr int kStrangerNetworksV6 = 64;

// The i-th stranger (from 0): one address in each of 64 /16s, then a second in each.
QHostAddress strangerV4(int i) { return QHostAddress(QStringLiteral("100.%1.%2.1").arg(64 + i % 64).arg(i / 64)); }
// The i-th address of a stream of strangers each asking from an address not used before.
QHostAddress freshStranger(int i) { return QHostAddress(QStringLiteral("198.18.%1.%2").arg(i / 200).arg(1 + i % 200)); }
// The i-th /64 (from 0) of one public /48.
QHostAddress strangerV6(int i) { return QHostAddress(QStringLiteral("2001:db8:77:%1::1").arg(i + 1, 0, 16)); }

std::vector<QHostAddress> strangersV4(int count)
{
    std::vector<QHostAddress> addresses;
    for (int i = 0; i < count; ++i)
        addresses.push_back(strangerV4(i));
    return addresses;
}

std::vector<QHostAddress> strangersV6(int count)
{
    std::vector<QHostAddress> addresses;
    for (int i = 0; i < count; ++i)
        addresses.push_back(strangerV6(i));
    return addresses;
}

// A download read at a household device's pace: whether its whole body came.
bool downloadWhole(const QHostAddress& from, quint16 port, const QByteArray& request, qint64* received)
{
    const int fd = abandoned::connectFrom(from, port, 10);
    if (fd < 0 || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != ssize_t(request.size())) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    QByteArray head;
    qint64 length = -1;
    qint64 body = 0;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        if (length < 0) {
            head.append(chunk, int(n));
            const int end = head.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            if (!head.startsWith("HTTP/1.1 200"))
                break;
            const QByteArray lower = head.left(end).toLower();
            const int at = lower.indexOf("\r\ncontent-length:");
            length = at < 0 ? 0 : lower.mid(at + 17).split('\r').first().trimmed().toLongLong();
            body = head.size() - end - 4;
        } else {
            body += n;
        }
        if (length >= 0 && body >= length)
            break;
        QThread::msleep(10); // some 6 MB a second
    }
    ::close(fd);
    *received = body;
    return length > 0 && body == length;
}

// Connections that say nothing, one from a fresh address every `everyMs`, each held open.
class FreshStrangers {
public:
    FreshStrangers(quint16 port, int everyMs) : port_(port), everyMs_(everyMs) {}
    ~FreshStrangers() { stop(); }
    void start()
    {
        thread_ = std::thread([this] {
            std::vector<int> open;
            for (int i = 0; i < kFreshStrangers && running_; ++i) {
                const int fd = abandoned::connectFrom(freshStranger(i), port_, 2);
                if (fd >= 0) {
                    open.push_back(fd);
                    ++connected;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs_));
            }
            while (running_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (int fd : open)
                ::close(fd);
        });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> connected{0};

private:
    quint16 port_;
    int everyMs_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

class DavStrangers : public SiteFixture {
protected:
    static void SetUpTestSuite()
    {
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        slowheads::raiseDescriptorLimit(16384);
        QByteArray batch = "link set lo up\n";
        batch += "addr add " + kHouseholdV4.toString().toLatin1() + "/32 dev lo\n";
        batch += "addr add " + kHouseholdV6.toString().toLatin1() + "/128 dev lo nodad\n";
        for (int i = 0; i < kStrangersV4; ++i)
            batch += "addr add " + strangerV4(i).toString().toLatin1() + "/32 dev lo\n";
        for (int i = 0; i < kFreshStrangers; ++i)
            batch += "addr add " + freshStranger(i).toString().toLatin1() + "/32 dev lo\n";
        for (int i = 0; i < kStrangerNetworksV6; ++i)
            batch += "addr add " + strangerV6(i).toString().toLatin1() + "/128 dev lo nodad\n";
        const ProgramResult ip = runProgram(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")}, batch);
        if (ip.exitCode != 0) {
            std::cerr << "ip: " << ip.err.toStdString() << std::endl;
            return;
        }
        ready_ = true;
    }

    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "no network namespace of our own here";
        SiteFixture::SetUp();
        // Reached over IPv4 and IPv6, as a server bound to all addresses is.
        dav.stop();
        dav.configure(true, freeTcpPort(), false, QStringLiteral("0.0.0.0"), QSslConfiguration());
        ASSERT_TRUE(dav.start()) << dav.message().toStdString();
    }

    static bool ready_;
};

bool DavStrangers::ready_ = false;

// Strangers ask for the listing of a large folder and read its answer a kilobyte at a time,
// from 128 addresses one each, from 64 addresses two each, and from 64 /64s of one /48 two each;
// a household guest lists a small folder forty times meanwhile, and every one is answered.
TEST_F(DavStrangers, AbandonedListingsFromManyAddressesLeaveTheHouseholdGuestListing)
{
    ASSERT_NO_FATAL_FAILURE(makeFlatFolder(QStringLiteral("public/flat"), 16000));
    write(QStringLiteral("public/small/note.txt"), "note");
    const struct {
        const char* what;
        std::vector<QHostAddress> strangers;
        QHostAddress household;
    } cases[] = {
        {"128 IPv4 addresses, one each", strangersV4(128), kHouseholdV4},
        {"64 IPv4 addresses, two each", strangersV4(64), kHouseholdV4},
        {"64 /64s of one /48, two each", strangersV6(64), kHouseholdV6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        slowheads::Flood strangers(dav.port(), false, 128, 0,
                                   requestBytes("PROPFIND", "/dav/public/flat/", Guest, "Depth: infinity\r\n"));
        strangers.setSources(c.strangers);
        strangers.setReadBufferSize(1024);
        strangers.setReconnectDelayMs(100);
        strangers.start();
        slowheads::Turner turn{[this] { return dav.connectionCount(); }};
        turn.untilFull(32, 20000);
        const slowheads::Tally household = slowheads::runClientWhile(
            dav.port(), false, requestBytes("PROPFIND", "/dav/public/small/", Guest, "Depth: 1\r\n"), 40, 250,
            [&] { turn(); }, c.household);
        strangers.stop();
        std::cout << c.what << ": strangers connected " << strangers.established.load()
                  << " times, held up to " << turn.most << " places; the household guest listed "
                  << household.answered2xx << " of " << household.sent << std::endl;
        EXPECT_GE(turn.most, 32) << "the strangers never filled the places";
        EXPECT_EQ(household.answered2xx, household.sent) << household.statusList();
        ASSERT_TRUE(QTest::qWaitFor([this] { return dav.connectionCount() == 0; }, 30000));
    }
}

// A stream of silent connections, each from an address never seen before, comes while a
// household guest downloads two files at once: 48 a second at WebDAV's 32 places, 300 a second at
// a custom site's 256. Both downloads come whole.
TEST_F(DavStrangers, AStreamOfFreshStrangersLeavesAHouseholdGuestsTwoDownloadsWhole)
{
    CustomHttpSite site;
    ASSERT_NO_FATAL_FAILURE(startSite(site));
    const QByteArray big(24 * 1048576, 'd');
    for (const QString& folder : {QStringLiteral("public"), QStringLiteral("www/site")}) {
        write(folder + QStringLiteral("/big-1.bin"), big);
        write(folder + QStringLiteral("/big-2.bin"), big);
    }
    const struct {
        const char* what;
        quint16 port;
        QByteArray prefix;
        std::function<int()> held;
        int everyMs;
        int full;
    } cases[] = {
        {"WebDAV", dav.port(), "/dav/public", [this] { return dav.connectionCount(); }, 21, 32},
        {"custom site", site.config().port, "", [&site] { return site.connectionCount(); }, 3, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshStrangers strangers(c.port, c.everyMs);
        strangers.start();
        slowheads::Turner turn{c.held};
        turn.untilFull(c.full, 20000);
        std::atomic<int> done{0};
        bool whole[2] = {false, false};
        qint64 received[2] = {0, 0};
        std::vector<std::thread> downloads;
        for (int i = 0; i < 2; ++i) {
            downloads.emplace_back([&, i] {
                const QByteArray request = "GET " + c.prefix + "/big-" + QByteArray::number(i + 1)
                                           + ".bin HTTP/1.1\r\nHost: nas\r\n\r\n";
                whole[i] = downloadWhole(kHouseholdV4, c.port, request, &received[i]);
                ++done;
            });
        }
        QElapsedTimer clock;
        clock.start();
        while (done < 2 && clock.elapsed() < 60000)
            turn();
        for (std::thread& download : downloads)
            download.join();
        const int fresh = strangers.connected.load();
        strangers.stop();
        std::cout << c.what << ": " << fresh << " fresh strangers in " << clock.elapsed() << " ms; downloads "
                  << received[0] << " and " << received[1] << " bytes" << std::endl;
        EXPECT_GE(turn.most, c.full) << "the strangers never filled the places";
        EXPECT_TRUE(whole[0]) << received[0];
        EXPECT_TRUE(whole[1]) << received[1];
    }
}

} // namespace
