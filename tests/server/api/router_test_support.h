#pragma once
// An Application with a private data directory, the default administrator and a second,
// ordinary user, for calling the API router in process exactly as the HTTP server does.
#include "server/app/application.h"
#include "common/config.h"
#include "common/paths.h"
#include "server/api/api_router.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "support/qt_gtest_print.h"
#include "support/temp_system_drive.h"

namespace routertest {

inline const QString kAdmin = QStringLiteral("admin");
inline const QString kAdminPassword = QStringLiteral("maple735");
inline const QString kUser = QStringLiteral("alice");
inline const QString kUserPassword = QStringLiteral("wonder-42");

inline HttpRequest makeRequest(const QString& method, const QString& path, const QByteArray& body = QByteArray(),
                               const QString& token = QString(), const QString& query = QString())
{
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.query = query;
    request.version = QStringLiteral("HTTP/1.1");
    request.body = body;
    if (!token.isEmpty())
        request.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer ") + token);
    return request;
}

inline QJsonObject bodyObject(const HttpResponse& response)
{
    return QJsonDocument::fromJson(response.body).object();
}

// A port nothing listens on.
inline const QString kClosedManifestUrl = QStringLiteral("https://127.0.0.1:9/manifest.json");

class RouterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = QString::fromStdString(drive_.path());
        ASSERT_TRUE(app_.initialize(root_ + QStringLiteral("/data"), root_ + QStringLiteral("/web")));
        // A manual update check goes to a closed loopback port, never to the internet.
        Config::root().insert(QStringLiteral("updates"), QJsonObject{{QStringLiteral("manifestUrl"), kClosedManifestUrl}});
        QString error;
        ASSERT_TRUE(accounts().createUser(kUser, kUserPassword, QStringLiteral("kova_users"), -1, &error))
            << error.toStdString();
    }

    AuthService& accounts() { return app_.accounts(); }

    HttpResponse call(const QString& method, const QString& path, const QByteArray& body = QByteArray(),
                      const QString& token = QString(), const QString& query = QString())
    {
        return ApiRouter::route(&app_, makeRequest(method, path, body, token, query));
    }

    // A fresh session the way a login makes one, with its own terminal.
    QString loginToken(const QString& user, const QString& password, const QString& terminal = QStringLiteral("test"))
    {
        const QJsonObject reply = accounts().login(user, password, terminal, QStringLiteral("web"), QStringLiteral("Web"), true);
        return reply.value(QStringLiteral("token")).toString();
    }
    QString adminToken() { return loginToken(kAdmin, kAdminPassword); }
    QString userToken() { return loginToken(kUser, kUserPassword); }

    void setSecurity(const QJsonObject& security)
    {
        Config::root().insert(QStringLiteral("security"), security);
    }

    QString root_;
    TempSystemDrive drive_;
    Application app_;
};

} // namespace routertest
