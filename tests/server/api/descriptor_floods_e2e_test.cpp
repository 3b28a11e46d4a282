// The real kova-service started as a shell starts it (`ulimit -n 1024`, soft and hard), with TLS
// on the main and WebDAV ports, while forty addresses each open 48 connections to both ports,
// send a ClientHello and fall silent, coming back 50 ms after being closed: the service lives and the
// household, on an address of its own, is answered on both. The per-address limits other
// addresses get are laid on loopback, where the attack's addresses live.
#include "router_service_support.h"
#include "stream_e2e_support.h"

#include "support/slow_head_flood.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace servicetest;

namespace {

const QHostAddress kHousehold(QStringLiteral("127.0.0.3"));

// Forty loopback addresses, none of them 127.0.0.1 or the household's.
std::vector<QHostAddress> attackAddresses()
{
    std::vector<QHostAddress> addresses;
    for (int i = 1; i <= 40; ++i)
        addresses.emplace_back(QStringLiteral("127.0.9.%1").arg(i));
    return addresses;
}

TEST(DescriptorFloodsE2ETest, StalledHandshakesUnderADefaultShellLimitLeaveTheServiceAlive)
{
    slowheads::raiseDescriptorLimit(16384);
    const QByteArray hello = slowheads::tlsClientHello();
    ASSERT_GT(hello.size(), 5);
    QTemporaryDir wrapperFolder;
    const QString wrapper = underShellDescriptorLimit(wrapperFolder.path());
    ASSERT_FALSE(wrapper.isEmpty());
    ServiceRun service(wrapper);
    ASSERT_TRUE(startTlsWithLoopbackLimits(service)) << service.output().toStdString();
    const qint64 pid = service.process()->processId();
    ASSERT_EQ(streamtest::processMemoryKiB(pid, "VmRSS") > 0, true);
    const quint16 davPort = service.webdavPort();
    ASSERT_NE(davPort, 0);

    struct Port {
        const char* name;
        quint16 port;
        QByteArray request;
    } ports[] = {
        {"main", service.port(), "GET /api/health HTTP/1.1\r\nHost: nas\r\n\r\n"},
        {"WebDAV", davPort, "OPTIONS /dav/public/ HTTP/1.1\r\nHost: nas\r\nContent-Length: 0\r\n\r\n"},
    };
    std::vector<std::unique_ptr<slowheads::Flood>> floods;
    for (const Port& port : ports) {
        floods.push_back(std::make_unique<slowheads::Flood>(port.port, false, 40 * 48, 0, hello));
        floods.back()->setSources(attackAddresses());
        floods.back()->setReconnectDelayMs(50);
        floods.back()->start();
    }
    QElapsedTimer clock;
    clock.start();
    while ((floods[0]->established.load() < 2000 || floods[1]->established.load() < 2000) && clock.elapsed() < 20000)
        QTest::qWait(20);
    for (const Port& port : ports) {
        const slowheads::Tally tally =
            slowheads::runClientWhile(port.port, true, port.request, 40, 250, [] { QTest::qWait(20); }, kHousehold);
        std::cout << "stalled handshakes, " << port.name << " port: household answered " << tally.answered2xx << " of "
                  << tally.sent << std::endl;
        EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << port.name << ": " << tally.statusList();
        ASSERT_TRUE(service.running()) << service.output().toStdString();
    }
    const qint64 peak = streamtest::processMemoryKiB(pid, "VmHWM");
    for (auto& flood : floods) {
        EXPECT_GE(flood->established.load(), 40 * 48) << "the attack never got going";
        flood->stop();
    }
    std::cout << "stalled handshakes: service peak memory " << peak / 1024 << " MiB" << std::endl;
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(service.output().contains("Refused connections")) << "no refusal was logged";
}

} // namespace
