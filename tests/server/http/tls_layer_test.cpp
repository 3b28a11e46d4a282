// The TLS layer under the HTTP server, seen from real clients (openssl s_client, Qt): sessions
// resume, but never across a certificate change, and clients that misuse the TLS port are
// dropped while everyone else is served.
#include "common/paths.h"
#include "server/http/http_server.h"
#include "server/http/response_factories.h"
#include "server/http/tls_context.h"
#include "server/http/http_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<qint64> fakeSeconds{1000000};
qint64 fakeClock() { return fakeSeconds; }

using httptest::Client;
using httptest::Reply;

constexpr int kHandshakeLimitMs = 600;

class PingApi : public ApiHandler {
public:
    HttpResponse handle(const HttpRequest&) override
    {
        return textResponse(200, QStringLiteral("pong"), QStringLiteral("text/plain"));
    }
};

class TlsLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("KOVA_TLS_HANDSHAKE_TIMEOUT_MS", QByteArray::number(kHandshakeLimitMs));
        ASSERT_TRUE(dir_.isValid());
        QDir().mkpath(dir_.filePath("a"));
        QDir().mkpath(dir_.filePath("b"));
        initPaths(dir_.filePath("data"), dir_.filePath("web"));
        tls_ = httptest::makeTlsConfiguration(dir_.filePath("a"));
        ASSERT_FALSE(tls_.localCertificate().isNull());
        server_ = std::make_unique<HttpServer>();
        server_->setApiHandler(std::make_unique<PingApi>());
        ASSERT_TRUE(server_->start(QStringLiteral("127.0.0.1"), 0, true, tls_, 0));
        port_ = server_->port();
    }

    void TearDown() override
    {
        server_.reset();
        qunsetenv("KOVA_TLS_HANDSHAKE_TIMEOUT_MS");
    }

    // One GET through openssl s_client; the answer closes the connection.
    ProgramResult sClient(const QStringList& options)
    {
        QStringList arguments{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port_), "-ign_eof"};
        arguments << options;
        return runProgram("openssl", arguments, "GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }

    // Someone else is answered on a TLS connection of their own.
    bool othersAreServed()
    {
        Client other(true);
        if (!other.connectTo(port_))
            return false;
        const Reply reply = other.request(httptest::get("/api/ping"));
        return reply.status == 200 && reply.body == "pong";
    }

    QTemporaryDir dir_;
    QSslConfiguration tls_;
    std::unique_ptr<HttpServer> server_;
    quint16 port_ = 0;
};

bool answered(const ProgramResult& result) { return result.out.contains("HTTP/1.1 200") && result.out.contains("pong"); }

TEST_F(TlsLayerTest, SessionsResumeButNeverAcrossACertificateChange)
{
    struct Case {
        const char* name;
        QStringList options;
    };
    const Case cases[] = {
        {"TLS 1.3 ticket", {"-tls1_3"}},
        {"TLS 1.2 ticket", {"-tls1_2"}},
        {"TLS 1.2 session id", {"-tls1_2", "-no_ticket"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(server_->start(QStringLiteral("127.0.0.1"), port_, true, tls_, 0)) << c.name;
        const QString session = dir_.filePath(QStringLiteral("session-%1.pem").arg(c.name).replace(' ', '-'));

        const ProgramResult first = sClient(c.options + QStringList{"-sess_out", session});
        EXPECT_TRUE(answered(first)) << c.name << first.err.constData();
        EXPECT_TRUE(first.out.contains("\nNew, ")) << c.name;

        const ProgramResult resumed = sClient(c.options + QStringList{"-sess_in", session});
        EXPECT_TRUE(answered(resumed)) << c.name << resumed.err.constData();
        EXPECT_TRUE(resumed.out.contains("\nReused, ")) << c.name << resumed.out.constData();

        // Listening anew with the same certificate (a reload that changed nothing) keeps sessions.
        ASSERT_TRUE(server_->start(QStringLiteral("127.0.0.1"), port_, true, tls_, 0)) << c.name;
        const ProgramResult same = sClient(c.options + QStringList{"-sess_in", session});
        EXPECT_TRUE(same.out.contains("\nReused, ")) << c.name << same.out.constData();

        // A new certificate: the old session is refused and a full handshake serves the client.
        const QSslConfiguration renewed = httptest::makeTlsConfiguration(dir_.filePath("b"));
        ASSERT_TRUE(server_->start(QStringLiteral("127.0.0.1"), port_, true, renewed, 0)) << c.name;
        const ProgramResult afterReload = sClient(c.options + QStringList{"-sess_in", session});
        EXPECT_TRUE(answered(afterReload)) << c.name << afterReload.err.constData();
        EXPECT_TRUE(afterReload.out.contains("\nNew, ")) << c.name << afterReload.out.constData();
    }
}

// Ticket keys rotate hourly: a ticket under the key before still resumes (and is renewed), one
// under a key two rotations old does not, and the client gets a full handshake instead.
TEST_F(TlsLayerTest, TicketKeysRotateAndOldTicketsStopResuming)
{
    QString error;
    const std::shared_ptr<TlsContext> context = TlsContext::forConfiguration(tls_, &error);
    ASSERT_TRUE(context) << error.toStdString();
    context->setTicketClockForTests(&fakeClock);
    const QString session = dir_.filePath(QStringLiteral("rotating.pem"));
    const ProgramResult first = sClient({"-tls1_3", "-sess_out", session});
    ASSERT_TRUE(answered(first)) << first.err.constData();

    fakeSeconds += 5400; // a rotation later
    const ProgramResult previousKey = sClient({"-tls1_3", "-sess_in", session});
    EXPECT_TRUE(previousKey.out.contains("\nReused, ")) << previousKey.out.constData();

    fakeSeconds += 9000; // two more: the first key is gone
    const ProgramResult goneKey = sClient({"-tls1_3", "-sess_in", session});
    EXPECT_TRUE(answered(goneKey)) << goneKey.err.constData();
    EXPECT_TRUE(goneKey.out.contains("\nNew, ")) << goneKey.out.constData();
    context->setTicketClockForTests(nullptr);
}

// Each misuse runs while a well-behaved client comes and goes; the misusing connection is
// closed and never reaches the HTTP server.
TEST_F(TlsLayerTest, MisuseOfTheTlsPortIsDroppedWhileOthersAreServed)
{
    // A TLS handshake record announcing 512 bytes of ClientHello, of which only a few come.
    const QByteArray truncatedHello = QByteArray::fromHex("1603010200") + QByteArray::fromHex("010001fc0303") + QByteArray(20, 'r');
    struct Case {
        const char* name;
        QByteArray bytes;
        bool halfCloseAfter; // the client ends its sending
        bool expectsPlainAnswer;
        int minClosedAfterMs; // the server waits for the handshake limit first
    };
    const Case cases[] = {
        {"plain HTTP", httptest::get("/api/ping"), false, true, 0},
        {"truncated ClientHello, then the end", truncatedHello, true, false, 0},
        {"stops mid-handshake", truncatedHello, false, false, kHandshakeLimitMs - 100},
        {"not TLS at all", QByteArray::fromHex("00ff00ff") + QByteArray(300, '\x07'), false, false, 0},
        {"silent", QByteArray(), false, false, kHandshakeLimitMs - 100},
    };
    for (const Case& c : cases) {
        QElapsedTimer clock;
        clock.start();
        Client misuser;
        ASSERT_TRUE(misuser.connectTo(port_)) << c.name;
        if (!c.bytes.isEmpty())
            misuser.send(c.bytes);
        if (c.halfCloseAfter)
            ASSERT_EQ(::shutdown(int(misuser.socket()->socketDescriptor()), SHUT_WR), 0) << c.name;
        EXPECT_TRUE(othersAreServed()) << c.name;
        EXPECT_TRUE(misuser.waitClosed(5000)) << c.name;
        EXPECT_GE(clock.elapsed(), c.minClosedAfterMs) << c.name;
        Reply reply;
        if (c.expectsPlainAnswer) {
            ASSERT_TRUE(httptest::takeReply(misuser.received(), &reply)) << c.name;
            EXPECT_EQ(reply.status, 400) << c.name;
        } else {
            EXPECT_FALSE(misuser.received().startsWith("HTTP")) << c.name;
        }
        EXPECT_TRUE(othersAreServed()) << c.name;
        EXPECT_EQ(server_->connectionCount(), 0) << c.name;
    }
}

// A TLS 1.2 client asking to renegotiate gets no second handshake; the server goes on serving.
TEST_F(TlsLayerTest, RenegotiationIsRefused)
{
    const ProgramResult renegotiating = runProgram(
        "openssl", {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port_), "-tls1_2"}, "R\n");
    const QByteArray all = renegotiating.out + renegotiating.err;
    EXPECT_TRUE(all.contains("RENEGOTIATING")) << all.constData();
    EXPECT_TRUE(all.contains("no renegotiation") || all.contains("alert")) << all.constData();
    EXPECT_TRUE(othersAreServed());
}

} // namespace
