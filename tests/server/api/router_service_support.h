#pragma once
// The real kova-service in --console mode on a free port with a private data directory, and
// a small HTTP client for talking to it. Accounts can be prepared beforehand through the
// account store itself, writing the files the service then loads.
#include "server/accounts/auth_service.h"
#include "common/config.h"
#include "common/paths.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <ostream>

#include "support/qt_gtest_print.h"
#include "support/service_process.h"
#include "support/temp_data_dir.h"

namespace servicetest {

constexpr int kReplyWaitMs = 15000;

struct Reply {
    int status = 0; // 0: no answer
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString text(const char* key) const { return json().value(QLatin1String(key)).toString(); }
};

class ServiceRun {
public:
    ServiceRun() : data_(TempDataDir::DefaultStorageRoot) { Config::root() = Config::builtinDefaults(); }
    // Runs `program` (a wrapper that ends by starting kova-service with its arguments) instead.
    explicit ServiceRun(const QString& program) : data_(TempDataDir::DefaultStorageRoot), process_(program)
    {
        Config::root() = Config::builtinDefaults();
    }
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

    const QString& dataDir() const { return data_.dataDir(); }
    quint16 port() const { return process_.port(); }
    quint16 lanPort() const { return process_.lanPort(); }
    // WebDAV's port, as lumo.json names it.
    quint16 webdavPort() const
    {
        QFile settings(dataDir() + QStringLiteral("/lumo.json"));
        if (!settings.open(QIODevice::ReadOnly))
            return 0;
        const QJsonObject webdav = QJsonDocument::fromJson(settings.readAll()).object().value(QStringLiteral("webdav")).toObject();
        return quint16(webdav.value(QStringLiteral("port")).toInt());
    }

    // The account store over the service's data directory, for preparing users and sessions
    // before the service starts. Not to be used while the service runs.
    AuthService& store()
    {
        if (!store_) {
            store_ = std::make_unique<AuthService>();
            store_->initialize();
        }
        return *store_;
    }

    // Sets one key of a stored user record in users.json, behind the store's back.
    bool editStoredUser(const QString& name, const QString& key, const QJsonValue& value)
    {
        QFile file(usersFilePath());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QJsonArray users = QJsonDocument::fromJson(file.readAll()).array();
        file.close();
        for (int i = 0; i < users.size(); ++i) {
            QJsonObject user = users[i].toObject();
            if (user.value(QStringLiteral("username")).toString() == name) {
                user.insert(key, value);
                users[i] = user;
            }
        }
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QJsonDocument(users).toJson()) > 0;
    }

    // Starts the service on a free port (and a LAN listener on another, with `lanListener`) and
    // waits until it answers.
    bool start(const QJsonObject& extraConfig = QJsonObject(), bool lanListener = false)
    {
        store_.reset();
        QJsonObject config = extraConfig;
        // A manual update check goes to a closed loopback port, never to the internet.
        if (!config.contains(QStringLiteral("updates")))
            config.insert(QStringLiteral("updates"),
                          QJsonObject{{QStringLiteral("manifestUrl"), QStringLiteral("https://127.0.0.1:9/manifest.json")}});
        return process_.start(dataDir(), config, lanListener);
    }

    // Starts the service again over the data directory as it is, lumo.json untouched (so on the
    // ports it holds, those of the last start), and waits until it answers.
    bool restartAsIs()
    {
        process_.stop();
        return process_.launch(dataDir())
            && QTest::qWaitFor([this] { return !running() || (process_.listensItself(dataDir()) && answersHttp(port(), 1000)); },
                               ServiceProcess::kStartWaitMs)
            && running();
    }

    // As restartAsIs, on a disk with no room left for runtime.json: the start is seen by its port
    // answering alone (the earlier run is stopped first, so nothing else answers there).
    bool restartAsIsOnAFullDisk()
    {
        process_.stop();
        return process_.launch(dataDir())
            && QTest::qWaitFor([this] { return !running() || answersHttp(port(), 1000); }, ServiceProcess::kStartWaitMs)
            && running();
    }

    void stop() { process_.stop(); }
    // Ends the program at once, without its stop sequence.
    void kill()
    {
        if (QProcess* process = process_.process()) {
            process->kill();
            process->waitForFinished(10000);
        }
    }
    bool running() const { return process_.running(); }
    QProcess* process() { return process_.process(); }
    QByteArray output() { return process_.output(); }

    Reply request(const QByteArray& method, const QString& path, const QByteArray& body = QByteArray(),
                  const QString& token = QString(), const QString& query = QString(), int timeoutMs = kReplyWaitMs)
    {
        QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(port()));
        url.setPath(path);
        if (!query.isEmpty())
            url.setQuery(query, QUrl::StrictMode);
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply* reply = network_.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        if (!reply->isFinished())
            loop.exec();
        Reply answer;
        if (reply->isFinished()) {
            answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            answer.body = reply->readAll();
        } else {
            reply->abort();
        }
        reply->deleteLater();
        return answer;
    }

    Reply post(const QString& path, const QJsonObject& body, const QString& token = QString())
    {
        return request("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), token);
    }

    Reply get(const QString& path, const QString& token = QString(), const QString& query = QString())
    {
        return request("GET", path, QByteArray(), token, query);
    }

    // Logs in over the API and returns the token (empty on failure, when what answered goes to
    // standard error so that a failing test shows it).
    QString login(const QString& user, const QString& password, const QString& device = QStringLiteral("e2e"))
    {
        const Reply reply = post(QStringLiteral("/api/auth/login"),
                                 {{QStringLiteral("username"), user}, {QStringLiteral("password"), password},
                                  {QStringLiteral("terminalName"), device}});
        const QString token = reply.text("token");
        if (token.isEmpty())
            std::cerr << "login of " << user.toStdString() << " gave no token: status " << reply.status << ", body "
                      << reply.body.toStdString() << std::endl;
        return token;
    }

private:
    TempDataDir data_;
    std::unique_ptr<AuthService> store_;
    ServiceProcess process_;
    QNetworkAccessManager network_;
};

// One service for a whole suite, with the ordinary user `user` made by the account store before
// the service reads its files.
inline void startSuiteService(ServiceRun*& service, const QString& user, const QString& password)
{
    service = new ServiceRun;
    ASSERT_TRUE(service->store().createUser(user, password, QStringLiteral("kova_users"), -1));
    ASSERT_TRUE(service->start()) << service->output().toStdString();
}

// Starts `service` with TLS on its main and WebDAV ports and the per-address limits every other
// address gets laid on loopback, where a test's attack addresses live.
inline bool startTlsWithLoopbackLimits(ServiceRun& service)
{
    qputenv("KOVA_ADDRESS_LIMITS", "48,24");
    const bool started = service.start(QJsonObject{{QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), true}}}});
    qunsetenv("KOVA_ADDRESS_LIMITS");
    return started;
}

// A wrapper in `folder` that starts kova-service as a shell with its default descriptor limit
// (`ulimit -n 1024`, soft and hard) would; empty when it cannot be written.
inline QString underShellDescriptorLimit(const QString& folder)
{
    const QString wrapper = folder + QStringLiteral("/kova-service-1024");
    QFile script(wrapper);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    script.write("#!/bin/sh\nulimit -n 1024\nexec '" KOVA_BIN_DIR "/kova-service' \"$@\"\n");
    script.close();
    return script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ? wrapper
                                                                                                          : QString();
}

} // namespace servicetest
