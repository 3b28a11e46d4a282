// Every place of the main port is held by connections that sent a thousand pipelined requests for
// a stylesheet at once and read none of the answers: their answers wait in full socket buffers.
// They are slow readers, and a newcomer of the household takes one's place. The process runs
// under 512 descriptors, so the port holds 64 places.
#include <gtest/gtest.h>

#include "server/http/front_end_server.h"
#include "support/log_capture.h"
#include "support/slow_head_flood.h"

#include <atomic>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A reader is weighed over windows of half a second, read when the first connection is weighed.
const bool kShortWindow = qputenv("KOVA_READER_PACE_MS", "500");
constexpr int kPlaces = 64;

// A 64 KiB stylesheet old enough to be answered from memory; empty when it cannot be made.
QString servedFromMemoryStylesheet(const QTemporaryDir& dir)
{
    const QString style = httptest::writeStylesheet(dir, 65536);
    QFile styleFile(style);
    if (style.isEmpty() || !styleFile.open(QIODevice::ReadWrite)
        || !styleFile.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime))
        return QString();
    return style;
}

TEST(HttpServerSlowReaders, AReaderThatKeepsItsPipelinedAnswersWaitingGivesWayToANewcomer)
{
    ASSERT_TRUE(kShortWindow);
    const slowheads::DescriptorLimit limit(512);
    ASSERT_TRUE(limit.held());
    QTemporaryDir dir;
    ASSERT_TRUE(httptest::initFrontEndPaths(dir));
    ASSERT_FALSE(servedFromMemoryStylesheet(dir).isEmpty());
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

// Household devices from five addresses hold every place of the LAN port with connections that
// each pipeline stylesheet requests and read a KiB a second, more of them than there are places,
// each coming back once it is closed: a sixth device of the household is served, as a slow reader
// gives way to a newcomer whoever the newcomer is; the port's limit line names its own places.
class SlowHouseholdReaders {
public:
    // `perAddress` connections from each of 127.0.7.1 to 127.0.7.5, on a thread of their own.
    SlowHouseholdReaders(quint16 port, int perAddress, const QByteArray& pipelined)
        : thread_([=] { run(port, perAddress, pipelined); })
    {
    }
    ~SlowHouseholdReaders()
    {
        stop_ = true;
        thread_.join();
    }
    int connected() const { return connected_; }

private:
    // A reader from 127.0.7.`address` that has sent its requests; null when it could not.
    static std::unique_ptr<QTcpSocket> connectReader(quint16 port, int address, const QByteArray& pipelined)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->setReadBufferSize(1024);
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        if (!socket->bind(QHostAddress(QStringLiteral("127.0.7.%1").arg(address))))
            return nullptr;
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(10000))
            return nullptr;
        socket->write(pipelined);
        socket->flush();
        return socket;
    }

    void run(quint16 port, int perAddress, const QByteArray& pipelined)
    {
        struct Reader {
            int address;
            std::unique_ptr<QTcpSocket> socket;
        };
        std::vector<Reader> readers;
        for (int address = 1; address <= 5 && !stop_; ++address) {
            for (int i = 0; i < perAddress && !stop_; ++i) {
                readers.push_back(Reader{address, connectReader(port, address, pipelined)});
                connected_ += readers.back().socket ? 1 : 0;
            }
        }
        // A tenth of a KiB from each every tenth of a second; one closed comes back at once, as
        // a browser's connections do.
        char sink[102];
        while (!stop_) {
            for (Reader& reader : readers) {
                if (reader.socket && reader.socket->state() == QAbstractSocket::ConnectedState) {
                    reader.socket->waitForBytesWritten(0);
                    reader.socket->read(sink, sizeof sink);
                } else if (!stop_) {
                    reader.socket = connectReader(port, reader.address, pipelined);
                }
            }
            QThread::msleep(100);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> connected_{0};
    std::thread thread_;
};

TEST(HttpServerSlowReaders, ASlowHouseholdReaderGivesWayToAnotherHouseholdDevice)
{
    ASSERT_TRUE(kShortWindow);
    const slowheads::DescriptorLimit limit(512);
    ASSERT_TRUE(limit.held());
    QTemporaryDir dir;
    ASSERT_TRUE(httptest::initFrontEndPaths(dir));
    ASSERT_FALSE(servedFromMemoryStylesheet(dir).isEmpty());
    LogCapture log;
    const QByteArray pipelined =
        QByteArray("GET /web/assets/style.css HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n").repeated(1000);
    constexpr int kLanPlaces = 48; // the LAN port's share of 64 places at 512 descriptors

    HttpServer server;
    ASSERT_TRUE(httptest::startWithLanPort(server, QStringLiteral("127.0.0.1"), false));
    const quint16 port = server.lanPort();
    slowheads::Turner turn{[&server] { return server.connectionCount(); }};
    {
        SlowHouseholdReaders readers(port, kLanPlaces / 5 + 2, pipelined);
        turn.untilFull(kLanPlaces, 60000);
        ASSERT_EQ(turn.most, kLanPlaces) << "the readers never held every place";
        // The readers have kept their answers waiting for a few windows.
        for (int i = 0; i < 100; ++i)
            turn();
        const slowheads::Tally tally =
            slowheads::runClientWhile(port, false, "GET /web/dashboard/ HTTP/1.1\r\nHost: nas\r\n\r\n", 20, 250,
                                      [&] { turn(); }, QHostAddress(QStringLiteral("127.0.0.3")));
        EXPECT_EQ(tally.answered2xx, 20) << tally.statusList();
    }
    // The full port names its own limit, not the server's.
    EXPECT_TRUE(log.text().contains(QStringLiteral("Port %1 at its limit of %2 connections").arg(port).arg(kLanPlaces)))
        << log.text().toStdString();
    server.stop();
}

} // namespace
