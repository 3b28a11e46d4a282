// The TLS listener: connections reach the consumer only once encrypted.
#include "server/http/ssl_tcp_server.h"
#include "common/logger.h"
#include "server/http/descriptor_budget.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/slow_head_flood.h"
#include "server/http/http_test_support.h"
#include "server/http/listen_backlog.h"
#include "server/http/tls_socket.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using httptest::Client;

class SslTcpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        tls_ = httptest::makeTlsConfiguration(dir_.path());
        ASSERT_FALSE(tls_.localCertificate().isNull());
        server_.setSslConfiguration(tls_);
        server_.setTlsEnabled(true);
        ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    }

    // Connections the consumer was given.
    QList<QTcpSocket*> taken()
    {
        QList<QTcpSocket*> sockets;
        while (QTcpSocket* socket = server_.nextPendingConnection())
            sockets << socket;
        return sockets;
    }

    ProgramResult opensslClient(const QString& protocolOption, const QString& cipher = QString())
    {
        QStringList arguments{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(server_.serverPort()),
                              protocolOption};
        if (!cipher.isEmpty())
            arguments << "-cipher" << cipher;
        return runProgram("openssl", arguments, QByteArray(""));
    }

    QTemporaryDir dir_;
    QSslConfiguration tls_;
    SslTcpServer server_;
};

TEST_F(SslTcpServerTest, HandsOutEncryptedConnections)
{
    Client client(true);
    ASSERT_TRUE(client.connectTo(server_.serverPort()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.hasPendingConnections(); }, httptest::kWaitMs));
    const QList<QTcpSocket*> sockets = taken();
    ASSERT_EQ(sockets.size(), 1);
    auto* ssl = qobject_cast<TlsSocket*>(sockets.first());
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(ssl->isEncrypted());
    EXPECT_EQ(ssl->sessionProtocol(), QSsl::TlsV1_3);

    client.send("ping");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ssl->bytesAvailable() == 4; }, httptest::kWaitMs));
    EXPECT_EQ(ssl->readAll(), "ping");
    ssl->write("pong");
    EXPECT_TRUE(QTest::qWaitFor([&] { return client.received() == "pong"; }, httptest::kWaitMs));
}

// A plain HTTP client is told to use https (as common servers do), and the consumer sees nothing.
TEST_F(SslTcpServerTest, PlainHttpClientIsToldToUseHttpsAndNeverHandedOut)
{
    QSignalSpy failed(&server_, &SslTcpServer::handshakeFailed);
    Client plain;
    ASSERT_TRUE(plain.connectTo(server_.serverPort()));
    plain.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, httptest::kWaitMs));
    EXPECT_TRUE(plain.waitClosed());
    EXPECT_FALSE(server_.hasPendingConnections());
    httptest::Reply reply;
    ASSERT_TRUE(httptest::takeReply(plain.received(), &reply)) << plain.received().constData();
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.header("content-type").startsWith("text/plain"));
    EXPECT_TRUE(reply.body.contains("https://")) << reply.body.constData();
}

TEST_F(SslTcpServerTest, SilentClientIsDroppedAfterTheHandshakeTimeout)
{
    EXPECT_EQ(server_.handshakeTimeoutMs(), 15000);
    server_.setHandshakeTimeoutMs(400);
    QElapsedTimer clock;
    clock.start();
    Client silent;
    ASSERT_TRUE(silent.connectTo(server_.serverPort()));
    EXPECT_TRUE(silent.waitClosed(5000));
    EXPECT_GE(clock.elapsed(), 350);
    EXPECT_FALSE(server_.hasPendingConnections());
}

TEST_F(SslTcpServerTest, ProtocolFloorIsTls12)
{
    // Even a configuration that allows old protocols gets the floor.
    QSslConfiguration weak = tls_;
    weak.setProtocol(QSsl::AnyProtocol);
    server_.setSslConfiguration(weak);

    const ProgramResult old = opensslClient("-tls1_1", "DEFAULT@SECLEVEL=0");
    EXPECT_NE(old.exitCode, 0);
    EXPECT_FALSE(server_.hasPendingConnections());

    const ProgramResult current = opensslClient("-tls1_2");
    EXPECT_EQ(current.exitCode, 0) << current.err.constData();
    EXPECT_TRUE(current.out.contains("TLSv1.2")) << current.out.constData();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.hasPendingConnections(); }, httptest::kWaitMs));
    auto* ssl = qobject_cast<TlsSocket*>(server_.nextPendingConnection());
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(ssl->sessionProtocol(), QSsl::TlsV1_2);
}

TEST_F(SslTcpServerTest, SwitchingTlsAffectsOnlyLaterConnections)
{
    server_.setTlsEnabled(false);
    Client first;
    ASSERT_TRUE(first.connectTo(server_.serverPort()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.hasPendingConnections(); }, httptest::kWaitMs));
    QTcpSocket* plainSide = server_.nextPendingConnection();
    EXPECT_EQ(qobject_cast<TlsSocket*>(plainSide), nullptr) << "with TLS off a plain socket, as QTcpServer gives";

    server_.setTlsEnabled(true);
    first.send("still plain");
    EXPECT_TRUE(QTest::qWaitFor([&] { return plainSide->bytesAvailable() == 11; }, httptest::kWaitMs));

    Client second(true);
    ASSERT_TRUE(second.connectTo(server_.serverPort()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.hasPendingConnections(); }, httptest::kWaitMs));
    auto* ssl = qobject_cast<TlsSocket*>(server_.nextPendingConnection());
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(ssl->isEncrypted());
}

} // namespace

namespace {

// A flood of newcomers must not keep the event loop in the listener: between two turns it takes
// a bounded number of them, so timers and deferred deletions of the sockets it closed run
// while the flood goes on (else those sockets pile up in memory until the flood ends).
TEST(SslTcpServerTurns, TakesABoundedNumberOfNewcomersPerTurnOfTheEventLoop)
{
    {
        SslTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        widenListenBacklog(server);
        // The consumer of a full server: each newcomer is taken and closed at once.
        int taken = 0;
        int takenWhenQueuedCallRan = -1;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                if (taken++ == 0) {
                    QMetaObject::invokeMethod(&server, [&] { takenWhenQueuedCallRan = taken; }, Qt::QueuedConnection);
                }
                socket->abort();
                socket->deleteLater();
            }
        });
        // Three hundred connections wait in the kernel's queue before the loop turns.
        std::vector<int> clients;
        for (int i = 0; i < 300; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(server.serverPort());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            clients.push_back(fd);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return taken == 300; }, httptest::kWaitMs));
        EXPECT_GE(takenWhenQueuedCallRan, 1);
        EXPECT_LE(takenWhenQueuedCallRan, 64) << "the listener took every newcomer in one turn";
        for (int fd : clients)
            ::close(fd);
    }
}

// Newcomers refused at the door (past their address's limits) cost a close each: a flood of them
// must not hold the newcomers behind it in the kernel's queue, where a full queue drops a
// household device's connection and the device tries again only a second or more later. A
// connection waiting behind three hundred refused ones is taken within the same turn.
TEST(SslTcpServerTurns, NewcomersRefusedAtTheDoorDoNotHoldUpThoseBehindThem)
{
    ScopedEnv limits("KOVA_ADDRESS_LIMITS", "48,24");
    SslTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    widenListenBacklog(server);
    bool turnEnded = false;
    bool endOfTurnQueued = false;
    bool deviceTakenInTheTurn = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            if (!turnEnded && socket->peerAddress() == QHostAddress(QStringLiteral("127.0.6.1")))
                deviceTakenInTheTurn = true;
            if (!std::exchange(endOfTurnQueued, true))
                QMetaObject::invokeMethod(&server, [&] { turnEnded = true; }, Qt::QueuedConnection);
            socket->abort();
            socket->deleteLater();
        }
    });
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
        const int fd = slowheads::connectNarrowFrom("127.0.5.1", server.serverPort(), QByteArray());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    const int device = slowheads::connectNarrowFrom("127.0.6.1", server.serverPort(), QByteArray());
    ASSERT_GE(device, 0);
    clients.push_back(device);
    ASSERT_TRUE(QTest::qWaitFor([&] { return turnEnded; }, httptest::kWaitMs));
    EXPECT_TRUE(deviceTakenInTheTurn) << "the refused newcomers held the one behind them for another turn";
    for (int fd : clients)
        ::close(fd);
}

// Whether the server closed the connection `fd` (or reset it).
bool closedByServer(int fd)
{
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A household device opens several connections at once, while a stranger may take a fresh
// address for each of his: at the cap of handshakes under way, a stranger's newcomer ends no
// household handshake for holding more than his, and is refused instead.
TEST(SslTcpServerHandshakes, AStrangersNewcomerEndsNoHouseholdHandshake)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ScopedEnv limits("KOVA_ADDRESS_LIMITS", "48,24");
    LogCapture log;
    // Few descriptors: a cap of 5 handshakes under way.
    std::optional<slowheads::DescriptorLimit> few;
    few.emplace(300);
    ASSERT_TRUE(few->held());
    std::vector<int> household;
    std::vector<int> strangers;
    {
        SslTcpServer server;
        server.setSslConfiguration(httptest::makeTlsConfiguration(dir.path()));
        server.setTlsEnabled(true);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        widenListenBacklog(server);
        // Three from one household device, two strangers (through the relay), then a third
        // stranger, all waiting in the kernel's queue before the listener takes them at once.
        for (int i = 0; i < 3; ++i)
            household.push_back(slowheads::connectNarrowFrom("127.0.6.1", server.serverPort(), QByteArray()));
        for (const char* source : {"127.2.1.1", "127.2.1.2", "127.2.1.3"})
            strangers.push_back(slowheads::connectNarrowFrom(source, server.serverPort(), QByteArray()));
        const QString refusal = QStringLiteral("Refused connections from 127.2.1.3 on port %1: too many handshakes under way")
                                    .arg(server.serverPort());
        const bool refused = QTest::qWaitFor([&] { return log.text().contains(refusal); }, httptest::kWaitMs);
        QCoreApplication::processEvents();
        few.reset();
        EXPECT_TRUE(refused) << "the stranger took a place among the handshakes: " << log.text().toStdString();
        for (int fd : household) {
            ASSERT_GE(fd, 0);
            EXPECT_FALSE(closedByServer(fd)) << "a household handshake was ended for a stranger";
        }
    }
    for (int fd : household)
        ::close(fd);
    for (int fd : strangers)
        ::close(fd);
}

// A connection that arrives when the process has no descriptor left is refused at once, through
// the one kept spare, and the log says so; the listener waits a moment and serves on.
TEST(SslTcpServerDescriptors, AnAcceptThatFindsNoDescriptorRefusesAndLogs)
{
    LogCapture log;
    logInfo(QStringLiteral("descriptors run out next")); // the log file is open before they do
    descriptorbudget::raiseSoftLimit();                   // keeps the spare
    SslTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int taken = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++taken;
            socket->deleteLater();
        }
    });
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(refused.waitForConnected(5000));
    // Every descriptor is taken before the listener sees the connection waiting for it.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    const bool closed = QTest::qWaitFor([&] { return refused.state() == QAbstractSocket::UnconnectedState; }, 5000);
    for (int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(closed) << "the connection was neither taken nor refused";
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Refused connections on port %1: no descriptors left").arg(server.serverPort())))
        << log.text().toStdString();
    // With descriptors back, the next newcomer is served.
    QTcpSocket later;
    later.connectToHost(QHostAddress::LocalHost, server.serverPort());
    EXPECT_TRUE(QTest::qWaitFor([&] { return taken == 1; }, 5000));
}

} // namespace
