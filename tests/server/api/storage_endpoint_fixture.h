#pragma once
// The file, trash and sync endpoints called in process through the router, with their jobs
// run on the test's thread as the server would run them on a pool, over real files in a
// private storage root.
#include "router_test_support.h"

#include "common/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrlQuery>

#include "support/file_bytes.h"

namespace storagetest {

using namespace routertest;

// A deferred answer's job, run here; a finished answer as it is.
inline HttpResponse settle(HttpResponse response)
{
    while (response.deferred && response.job) {
        const std::function<HttpResponse()> job = std::move(response.job);
        response = job();
    }
    return response;
}

// An encoded query from decoded items.
inline QString query(const QList<QPair<QString, QString>>& items)
{
    QUrlQuery encoded;
    for (const auto& item : items)
        encoded.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(item.first)),
                             QString::fromLatin1(QUrl::toPercentEncoding(item.second)));
    return encoded.toString(QUrl::FullyEncoded);
}

inline QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

class StorageEndpointFixture : public RouterFixture {
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        admin_ = adminToken();
        user_ = userToken();
        ASSERT_FALSE(admin_.isEmpty());
        ASSERT_FALSE(user_.isEmpty());
    }

    // The answer with every job run.
    HttpResponse run(const QString& method, const QString& path, const QByteArray& body = QByteArray(),
                     const QString& token = QString(), const QString& queryText = QString())
    {
        return settle(call(method, path, body, token, queryText));
    }
    HttpResponse get(const QString& path, const QString& token, const QString& queryText = QString())
    {
        return run(QStringLiteral("GET"), path, QByteArray(), token, queryText);
    }
    HttpResponse post(const QString& path, const QJsonObject& body, const QString& token)
    {
        return run(QStringLiteral("POST"), path, compact(body), token);
    }

    // The alice's home folder on disk ("/home" of the ordinary user).
    QString userHome() const { return homesDir() + QLatin1Char('/') + kUser; }

    QString admin_;
    QString user_;
};

} // namespace storagetest
