#pragma once
// Custom sites through the real kova-service: a started service with an admin and a user
// signed in, the call that replaces the list, and a plain GET of what a site serves.
#include "router_service_support.h"

#include <QTcpSocket>

namespace sitestest {

using servicetest::Reply;
using servicetest::ServiceRun;

// Everything a site answered to GET `path` until it closed; empty when nothing listens.
inline QByteArray fetchSite(quint16 port, const QByteArray& path = "/")
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write("GET " + path + " HTTP/1.1\r\nHost: site\r\nConnection: close\r\n\r\n");
    QByteArray bytes;
    (void)QTest::qWaitFor(
        [&] {
            bytes += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    return bytes + socket.readAll();
}

class SitesService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.store().createUser(QStringLiteral("alice"), QStringLiteral("wonder-42"), QStringLiteral("kova_users"), -1));
        ASSERT_TRUE(service.start()) << service.output().toStdString();
        admin = service.login(QStringLiteral("admin"), QStringLiteral("maple735"));
        user = service.login(QStringLiteral("alice"), QStringLiteral("wonder-42"));
        ASSERT_FALSE(admin.isEmpty());
        ASSERT_FALSE(user.isEmpty());
    }

    Reply put(const QByteArray& body) { return service.request("PUT", QStringLiteral("/api/http-sites"), body, admin); }

    ServiceRun service;
    QString admin;
    QString user;
};

} // namespace sitestest
