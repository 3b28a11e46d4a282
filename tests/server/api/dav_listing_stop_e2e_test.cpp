// The real kova-service stopped while guests from many addresses keep asking WebDAV for a listing
// of a large folder and walking away a moment later: the listings they left are abandoned, so the
// stop ends within the service's stop time and its memory stays flat meanwhile. The per-address
// limits other addresses get are laid on loopback, where the attack's addresses live.
#include "router_service_support.h"
#include "stream_e2e_support.h"

#include "support/abandoned_requests.h"

#include <csignal>

using namespace servicetest;
using namespace streamtest;

namespace {

// The stop time the service manager grants before it kills a service.
constexpr qint64 kStopTimeMs = 30000;

bool makeFlatFolder(const QString& folder, int files)
{
    if (!QDir().mkpath(folder))
        return false;
    for (int i = 0; i < files; ++i) {
        QFile file(folder + QStringLiteral("/holiday-%1-").arg(i, 5, 10, QLatin1Char('0')) + QString(100, QLatin1Char('p'))
                   + QStringLiteral(".jpg"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

TEST(DavListingStopE2ETest, AStopAmidAbandonedListingsEndsWithinTheStopTime)
{
    ServiceRun service;
    qputenv("KOVA_ADDRESS_LIMITS", "48,24");
    const bool started = service.start();
    qunsetenv("KOVA_ADDRESS_LIMITS");
    ASSERT_TRUE(started) << service.output().toStdString();
    const quint16 davPort = service.webdavPort();
    ASSERT_NE(davPort, 0);
    ASSERT_TRUE(makeFlatFolder(storageRootOf(service) + QStringLiteral("/public/flat"), 30000));
    const qint64 pid = servicePid(service);
    ASSERT_GT(pid, 0);

    std::vector<QHostAddress> sources;
    for (int i = 1; i <= 16; ++i)
        sources.emplace_back(QStringLiteral("127.0.21.%1").arg(i));
    abandoned::Requests attack(davPort, sources, 48,
                               "PROPFIND /dav/public/flat/ HTTP/1.1\r\nHost: nas\r\nDepth: infinity\r\nContent-Length: 0\r\n\r\n",
                               200);
    attack.start();
    QTest::qWait(6000);
    attack.stop();
    const qint64 beforeKiB = processMemoryKiB(pid, "VmRSS");
    std::cout << "abandoned listings: " << attack.sent.load() << " asked, service at " << beforeKiB / 1024 << " MiB"
              << std::endl;
    EXPECT_GT(attack.sent.load(), 1000) << "the attack never got going";

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    qint64 mostKiB = beforeKiB;
    while (service.running() && clock.elapsed() < 2 * kStopTimeMs) {
        mostKiB = std::max(mostKiB, processMemoryKiB(pid, "VmRSS"));
        QTest::qWait(100);
    }
    const qint64 stopMs = clock.elapsed();
    const bool ended = !service.running();
    if (!ended)
        service.kill();
    std::cout << "stopped in " << stopMs << " ms, memory at most " << mostKiB / 1024 << " MiB meanwhile" << std::endl;
    EXPECT_TRUE(ended) << "still running " << stopMs << " ms after the stop";
    EXPECT_LT(stopMs, kStopTimeMs);
    EXPECT_LT(mostKiB - beforeKiB, 128 * 1024) << "KiB grown during the stop";
}

} // namespace
