// Heads that HTTP/1.1 says to refuse, on every listener of the real kova-service (the main and
// LAN ports, WebDAV, a custom site): no Host, two of them, a Host that names no host, a vertical
// tab or form feed around a field's name, a request line of four parts, another major version.
// Each is answered 400 (505) and the connection ends; HTTP/1.0 may still leave its host out.
#include "router_service_support.h"

#include "server/http/http_test_support.h"

#include <QJsonArray>

using namespace servicetest;

namespace {

TEST(RefusedHeadsE2ETest, EveryListenerRefusesHeadsHttpSaysToRefuseAndCloses)
{
    ServiceRun service;
    const quint16 sitePort = freeTcpPort();
    const QJsonArray sites{QJsonObject{{QStringLiteral("id"), QStringLiteral("blog")},
                                       {QStringLiteral("port"), int(sitePort)},
                                       {QStringLiteral("root"), QStringLiteral("www/blog")}}};
    ASSERT_TRUE(service.start(QJsonObject{{QStringLiteral("httpSites"), sites}}, true)) << service.output().toStdString();
    ASSERT_NE(service.lanPort(), 0);
    ASSERT_NE(service.webdavPort(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answersHttp(sitePort, 1000); }, 10000)) << "the site never listened";

    const struct {
        const char* name;
        quint16 port;
        QByteArray method; // and target
    } listeners[] = {
        {"main", service.port(), "GET /api/health"},
        {"LAN", service.lanPort(), "GET /api/health"},
        {"WebDAV", service.webdavPort(), "OPTIONS /dav/public/"},
        {"site", sitePort, "GET /"},
    };
    const struct {
        const char* name;
        QByteArray rest; // after the method and target
        int status;
    } cases[] = {
        {"HTTP/1.1 without Host", " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 400},
        {"two Host fields", " HTTP/1.1\r\nHost: nas\r\nHost: evil\r\nConnection: keep-alive\r\n\r\n", 400},
        {"a Host of two words", " HTTP/1.1\r\nHost: a b\r\nConnection: keep-alive\r\n\r\n", 400},
        {"a vertical tab before the colon", " HTTP/1.1\r\nHost: nas\r\nAuthorization\x0b: Bearer T\r\n\r\n", 400},
        {"a form feed before the name", " HTTP/1.1\r\nHost: nas\r\n\x0c" "Authorization: Bearer T\r\n\r\n", 400},
        {"a word before the version", " x HTTP/1.1\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n", 400},
        {"a word after the version", " HTTP/1.1 x\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n", 400},
        {"HTTP/2.0", " HTTP/2.0\r\nHost: nas\r\nConnection: keep-alive\r\n\r\n", 505},
        {"HTTP/1.0 without Host", " HTTP/1.0\r\n\r\n", 200},
    };
    for (const auto& listener : listeners) {
        for (const auto& c : cases) {
            const std::string what = std::string(listener.name) + ", " + c.name;
            httptest::Client client;
            ASSERT_TRUE(client.connectTo(listener.port)) << what;
            client.send(listener.method + c.rest);
            httptest::Reply reply;
            ASSERT_TRUE(client.read(&reply, false, 5000)) << what << ": no answer";
            EXPECT_EQ(reply.status, c.status) << what << ": " << reply.body.constData();
            EXPECT_TRUE(client.waitClosed(5000)) << what << ": the connection stays open";
        }
    }
    EXPECT_TRUE(service.running());
}

} // namespace
