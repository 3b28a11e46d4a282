#pragma once
// The real kova-service as the tests run it: lumo.json with ports nobody else uses, the program
// in --console mode over a private data directory, a wait until its API answers, and a stop that
// always ends it.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QVariant>

#include <memory>

#include "support/free_port.h"

// A TCP port nobody holds right now, outside the range the kernel gives outgoing connections
// (another test may still take it before the caller binds it; the service starts then retry).
inline quint16 freeTcpPort() { return quint16(testports::freeTcpPort()); }

// Settings for a core that must not collide with other tests: the API and WebDAV on free ports,
// and no LAN listener unless asked for. Ports picked one after the other are distinct.
inline QJsonObject privatePortSettings(bool lanListener = false)
{
    const int api = freeTcpPort();
    const int lan = freeTcpPort();
    const int dav = freeTcpPort();
    return QJsonObject{{QStringLiteral("httpPort"), api},
                       {QStringLiteral("httpLanPort"), lanListener ? lan : 0},
                       {QStringLiteral("webdav"), QJsonObject{{QStringLiteral("port"), dav}}}};
}

// Writes `settings` as the data directory's lumo.json, making the directory when needed.
inline bool writeServiceSettings(const QString& dataDir, const QJsonObject& settings)
{
    QDir().mkpath(dataDir);
    QFile file(dataDir + QStringLiteral("/lumo.json"));
    const QByteArray bytes = QJsonDocument(settings).toJson();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Any HTTP answer from the port: its listener is up.
inline bool answersHttp(quint16 port, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool settled = QTest::qWaitFor(
        [&] {
            return socket.state() == QAbstractSocket::ConnectedState
                || socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    if (!settled || socket.state() != QAbstractSocket::ConnectedState)
        return false;
    socket.write("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return QTest::qWaitFor([&] { return socket.bytesAvailable() >= 5 && socket.peek(5) == "HTTP/"; }, timeoutMs);
}

// kova-service (or a copy of it) in --console mode; stopped when the object goes.
class ServiceProcess {
public:
    // Each wait for a start ends as soon as the program answers or ends; this long only for a
    // start on a machine whose every core is busy (Samba's account work takes its share).
    static constexpr int kStartWaitMs = 90000;

    explicit ServiceProcess(const QString& program = QStringLiteral(KOVA_BIN_DIR "/kova-service"))
        : program_(program)
    {
    }
    ~ServiceProcess() { stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts the program over `dataDir` as it is; true once it runs (it may still fail to listen).
    bool launch(const QString& dataDir)
    {
        stop();
        process_ = std::make_unique<QProcess>();
        process_->start(program_, {QStringLiteral("--console"), QStringLiteral("--data-root"), dataDir});
        return process_->waitForStarted(kStartWaitMs);
    }

    // Writes `settings` with private ports and TLS off (unless they set it) into lumo.json, starts the program and waits
    // until its API answers (and its LAN listener, with `lanListener`). A port taken between the
    // probe and the bind makes the program exit; then another is tried.
    bool start(const QString& dataDir, const QJsonObject& settings = QJsonObject(), bool lanListener = false)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            QJsonObject config = settings;
            const QJsonObject ports = privatePortSettings(lanListener);
            for (auto it = ports.begin(); it != ports.end(); ++it) {
                if (it.key() != QLatin1String("webdav"))
                    config.insert(it.key(), it.value());
            }
            if (!config.contains(QStringLiteral("tls")))
                config.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("enabled"), false}});
            // WebDAV starts with the service: on a port of its own unless the test names one.
            QJsonObject webdav = config.value(QStringLiteral("webdav")).toObject();
            if (!webdav.contains(QStringLiteral("port")))
                webdav.insert(QStringLiteral("port"), int(freeTcpPort()));
            config.insert(QStringLiteral("webdav"), webdav);
            if (!writeServiceSettings(dataDir, config))
                return false;
            port_ = quint16(config.value(QStringLiteral("httpPort")).toInt());
            lanPort_ = quint16(config.value(QStringLiteral("httpLanPort")).toInt());
            if (!launch(dataDir))
                return false;
            // Until the program says it listens, an answer on the port may be another program's
            // that took the port first (then this one ends).
            QTest::qWaitFor([&] { return !running() || (listensItself(dataDir) && answersHttp(port_, 1000)); },
                            kStartWaitMs);
            if (running() && listensItself(dataDir) && (lanPort_ == 0 || answersHttp(lanPort_, kStartWaitMs)))
                return true;
            stop();
        }
        return false;
    }

    // Asks the program to end and kills it when it does not.
    void stop()
    {
        if (!process_)
            return;
        if (process_->state() != QProcess::NotRunning) {
            process_->terminate();
            if (!process_->waitForFinished(10000)) {
                process_->kill();
                process_->waitForFinished(10000);
            }
        }
        output_ += takeOutput();
        process_.reset();
    }

    bool running() const { return process_ && process_->state() == QProcess::Running; }

    // The program names its pid and port in runtime.json once it listens.
    bool listensItself(const QString& dataDir) const
    {
        QFile file(dataDir + QStringLiteral("/runtime.json"));
        if (!process_ || !file.open(QIODevice::ReadOnly))
            return false;
        const QJsonObject runtime = QJsonDocument::fromJson(file.readAll()).object();
        return runtime.value(QStringLiteral("pid")).toVariant().toLongLong() == process_->processId()
            && runtime.value(QStringLiteral("port")).toInt() == port_;
    }
    quint16 port() const { return port_; }
    quint16 lanPort() const { return lanPort_; } // 0 without a LAN listener
    QProcess* process() { return process_.get(); }

    // Everything the program wrote so far, its standard output before its standard error.
    QByteArray output()
    {
        output_ += takeOutput();
        return output_;
    }

private:
    QByteArray takeOutput()
    {
        if (!process_)
            return QByteArray();
        return process_->readAllStandardOutput() + process_->readAllStandardError();
    }

    QString program_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    quint16 lanPort_ = 0;
    QByteArray output_;
};
