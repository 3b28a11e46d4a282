// The real kova-service decides from a request's head what its body may cost, before a byte of
// the body is read: a route that needs a session refuses a head without a valid one (401), and
// the routes open to anybody, and the front end's files, take only small bodies (413 above
// 64 KiB) that must come as quickly as a head. An account holder's bodies are read as before.
#include "router_route_cases.h"
#include "router_service_support.h"

#include "server/http/http_test_support.h"

using namespace routertest;
using namespace servicetest;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kUserPassword = QStringLiteral("wonder-42");
constexpr int kOpenBodyBound = 65536;

// Heads within 1.5 s to 3 s, bodies a grace of 1 s and then windows of 500 ms; read by the
// service when it starts.
void setShortPace()
{
    qputenv("KOVA_HEAD_PACE_MS", "1500,3000");
    qputenv("KOVA_BODY_PACE_MS", "1000,500");
}

QByteArray requestHead(const QString& method, const QString& path, qint64 contentLength, const QString& token = QString())
{
    QByteArray head = method.toLatin1() + ' ' + path.toLatin1() + " HTTP/1.1\r\nHost: nas\r\n"
                      + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\n";
    if (!token.isEmpty())
        head += "Authorization: Bearer " + token.toLatin1() + "\r\n";
    return head + "\r\n";
}

// A sign-in body of exactly `size` bytes: the JSON object, then blanks.
QByteArray signInBody(int size)
{
    QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("username"), kUser}, {QStringLiteral("password"), kUserPassword}})
                          .toJson(QJsonDocument::Compact);
    return body + QByteArray(size - body.size(), ' ');
}

class HeadDecisionsE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setShortPace();
        startSuiteService(service_, kUser, kUserPassword);
    }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }

    // Sends only the head and reads the answer that comes without the body; the connection then
    // ends without the client closing it.
    static void expectAnswerFromTheHead(const QByteArray& head, int status, const std::string& what)
    {
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(service_->port())) << what;
        client.send(head);
        httptest::Reply reply;
        ASSERT_TRUE(client.read(&reply)) << what << ": no answer before the body";
        EXPECT_EQ(reply.status, status) << what << ": " << reply.body.constData();
        EXPECT_TRUE(client.waitClosed()) << what << ": the connection stays open";
    }

    static ServiceRun* service_;
};

ServiceRun* HeadDecisionsE2ETest::service_ = nullptr;

// Each case of the route table once, with a megabyte announced and none of it sent: every
// route that turns away a caller without a session does so from the head, with its guard's
// answer; every other one, the router's 404 and the preflight included, refuses the size.
TEST_F(HeadDecisionsE2ETest, EveryRouteAnswersABigBodyFromTheHead)
{
    const QString badToken = QStringLiteral("no-such-session");
    for (const RouteCase& route : kRouteCases) {
        const QString path = QLatin1String(route.path);
        QString method = QLatin1String(route.method);
        if (method == QLatin1String("*")) {
            for (const QString& candidate : kMethods) {
                if (candidate != QLatin1String("OPTIONS") && caseFor(path, candidate) == &route) {
                    method = candidate;
                    break;
                }
            }
        }
        ASSERT_NE(method, QLatin1String("*")) << route.path;
        const bool needsSession = route.status[NoToken] == 401;
        const std::string what = method.toStdString() + ' ' + route.path;
        expectAnswerFromTheHead(requestHead(method, path, 1000000), needsSession ? 401 : 413, what + " without a token");
        if (needsSession)
            expectAnswerFromTheHead(requestHead(method, path, 1000000, badToken), 401, what + " with a dead token");
        if (HasFatalFailure())
            return; // each further route would wait as long for its answer
    }
    expectAnswerFromTheHead(requestHead(QStringLiteral("OPTIONS"), QStringLiteral("/api/files/list"), 1000000), 413,
                            "preflight");
    expectAnswerFromTheHead(requestHead(QStringLiteral("POST"), QStringLiteral("/web/dashboard/"), 1000000), 413,
                            "front end");
    // Bodies streamed to a file (uploads and sync deltas) need a session, whatever their size.
    for (const char* target : {"/api/files/upload?path=/home/big.bin", "/api/sync/delta?path=/home/big.bin"}) {
        for (const QByteArray& token : {QByteArray(), QByteArray("Authorization: Bearer no-such-session\r\n")}) {
            const QByteArray head = QByteArray("POST ") + target + " HTTP/1.1\r\nHost: nas\r\n" + token
                                    + "Content-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n";
            expectAnswerFromTheHead(head, 401, std::string("streamed ") + target + (token.isEmpty() ? "" : " with a dead token"));
        }
    }
    // Beyond what any request may hold in memory, a refused head still says why.
    expectAnswerFromTheHead(requestHead(QStringLiteral("POST"), QStringLiteral("/api/files/mkdir"), 40000000), 401,
                            "40 MB without a token");
}

TEST_F(HeadDecisionsE2ETest, ASignInBodyUpToTheBoundIsReadAndOneByteMoreIsRefused)
{
    struct Case {
        int size;
        int status;
    } cases[] = {{600, 200}, {kOpenBodyBound, 200}, {kOpenBodyBound + 1, 413}};
    for (const Case& c : cases) {
        const QByteArray body = signInBody(c.size);
        httptest::Client client;
        ASSERT_TRUE(client.connectTo(service_->port()));
        client.send(requestHead(QStringLiteral("POST"), QStringLiteral("/api/auth/login"), body.size()));
        client.send(body);
        httptest::Reply reply;
        ASSERT_TRUE(client.read(&reply)) << c.size;
        EXPECT_EQ(reply.status, c.status) << c.size << ": " << reply.body.constData();
        if (c.status == 200)
            EXPECT_FALSE(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("token")).toString().isEmpty());
    }
}

// An account holder's bodies keep the limits they had: one far above the open bound is read
// whole and reaches the handler.
TEST_F(HeadDecisionsE2ETest, AnAccountHoldersBodyIsReadAsBefore)
{
    const QString token = service_->login(kUser, kUserPassword);
    ASSERT_FALSE(token.isEmpty());
    const QByteArray body = QByteArray(1000000, ' ') + "{}";
    httptest::Client client;
    ASSERT_TRUE(client.connectTo(service_->port()));
    client.send(requestHead(QStringLiteral("POST"), QStringLiteral("/api/files/rename"), body.size(), token) + body);
    httptest::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("error")).toString(),
              QStringLiteral("from_to_required"));
}

// A small body that anybody may send comes as quickly as a head, or the connection ends: one on
// the body's pace (300 bytes a second) is not enough.
TEST_F(HeadDecisionsE2ETest, AnOpenBodyKeepsAHeadsPace)
{
    httptest::Client trickle;
    ASSERT_TRUE(trickle.connectTo(service_->port()));
    trickle.send(requestHead(QStringLiteral("POST"), QStringLiteral("/api/auth/login"), 60000) + QByteArray(600, ' '));
    QElapsedTimer clock;
    clock.start();
    bool closed = false;
    while (!closed && clock.elapsed() < 12000) {
        trickle.send(QByteArray(30, ' '));
        closed = trickle.waitClosed(100);
    }
    EXPECT_TRUE(closed) << "a sign-in body on a body's pace holds its connection";
}

} // namespace
