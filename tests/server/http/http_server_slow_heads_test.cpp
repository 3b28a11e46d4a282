// The TLS main port stays open to a normal client while two thousand sockets, each through its
// handshake, send their request heads one line at a time.
#include "common/paths.h"
#include "server/http/http_server.h"

#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/http/http_test_support.h"
#include "support/slow_head_flood.h"

namespace {

// Shortened windows for the head pace (first bytes, most), read when the server is made. Long
// enough that the attack, paying a handshake for every connection, can fill the server even on
// a busy machine.
const bool kShortPace = qputenv("KOVA_HEAD_PACE_MS", "4000,8000");

TEST(HttpServerSlowHeads, TlsMainPortServesANormalClientThroughTwoThousandSlowHeads)
{
    ASSERT_TRUE(kShortPace);
    slowheads::raiseDescriptorLimit(16384);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString web = dir.filePath("web");
    QDir().mkpath(web + "/web/dashboard");
    ASSERT_TRUE(writeFileBytes(web + "/web/dashboard/index.html", "<html>front end</html>"));
    initPaths(dir.filePath("data"), web);
    const QSslConfiguration tls = httptest::makeTlsConfiguration(dir.path());
    ASSERT_FALSE(tls.localCertificate().isNull());
    HttpServer server;
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), 0, true, tls, 0));

    slowheads::Flood flood(server.port(), true, 2000, 1000, "GET / HTTP/1.1\r\nHost: nas\r\n");
    flood.start();
    int most = 0;
    const auto turn = [&] {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        most = std::max(most, server.connectionCount());
    };
    QElapsedTimer settle; // the attack takes hold: every place is taken
    settle.start();
    while (most < 256 && settle.elapsed() < 30000)
        turn();
    const slowheads::Tally tally
        = slowheads::runClientWhile(server.port(), true, "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n", 40, 250, turn);
    flood.stop();

    EXPECT_EQ(most, 256) << "the attack never filled the server";
    EXPECT_GT(flood.established.load(), 256);
    QStringList statuses;
    for (int status : tally.statuses)
        statuses << QString::number(status);
    EXPECT_GE(tally.answered2xx * 100, tally.sent * 95) << statuses.join(' ').toStdString();
}

} // namespace
