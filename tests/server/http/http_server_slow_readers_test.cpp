// Every place of the main port is held by connections that sent a thousand pipelined requests for
// a stylesheet at once and read none of the answers: their answers wait in full socket buffers.
// They are slow readers, and a newcomer of the household takes one's place. The process runs
// under 512 descriptors, so the port holds 64 places.
#include <gtest/gtest.h>

#include "server/http/front_end_server.h"
#include "support/slow_head_flood.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A reader is weighed over windows of half a second, read when the first connection is weighed.
const bool kShortWindow = qputenv("KOVA_READER_PACE_MS", "500");
constexpr int kPlaces = 64;

TEST(HttpServerSlowReaders, AReaderThatKeepsItsPipelinedAnswersWaitingGivesWayToANewcomer)
{
    ASSERT_TRUE(kShortWindow);
    const slowheads::DescriptorLimit limit(512);
    ASSERT_TRUE(limit.held());
    QTemporaryDir dir;
    ASSERT_TRUE(httptest::initFrontEndPaths(dir));
    const QString style = httptest::writeStylesheet(dir, 65536);
    ASSERT_FALSE(style.isEmpty());
    QFile styleFile(style); // old enough to be answered from memory
    ASSERT_TRUE(styleFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(styleFile.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    styleFile.close();
    HttpServer server;
    ASSERT_TRUE(server.start(QStringLiteral("127.0.0.1"), 0, false, QSslConfiguration(), 0));

    const QByteArray pipelined = QByteArray("GET /web/assets/style.css HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n").repeated(1000);
    std::vector<int> readers;
    slowheads::Turner turn{[&server] { return server.connectionCount(); }};
    for (int i = 0; i < kPlaces; ++i) {
        readers.push_back(slowheads::connectNarrowFrom("127.0.0.1", server.port(), pipelined));
        turn();
    }
    turn.untilFull(kPlaces, 20000);
    const slowheads::Tally tally = slowheads::runClientWhile(
        server.port(), false, "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n", 20, 250, [&] { turn(); });
    for (int fd : readers) {
        if (fd >= 0)
            ::close(fd);
    }
    server.stop();

    EXPECT_EQ(turn.most, kPlaces) << "the readers never held every place";
    // Once the readers have kept their answers waiting for a window, every newcomer gets in.
    const auto firstServed = std::find(tally.statuses.begin(), tally.statuses.end(), 200);
    ASSERT_TRUE(firstServed != tally.statuses.end()) << tally.statusList();
    EXPECT_LE(firstServed - tally.statuses.begin(), 8) << tally.statusList();
    EXPECT_TRUE(std::all_of(firstServed, tally.statuses.end(), [](int status) { return status == 200; }))
        << tally.statusList();
}

} // namespace
