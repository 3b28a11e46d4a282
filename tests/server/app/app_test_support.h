#pragma once
// Small helpers for the core's in-process tests: a private data directory with the
// path catalogue and the log pointed at it, and file helpers.
#include "server/app/logger.h"
#include "server/app/paths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include "support/temp_system_drive.h"

inline QByteArray readFileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFileBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A port nobody listens on right now (the usual small race with other programs remains).
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

// lumo.json for a core that must not collide with other tests: free ports, no LAN listener
// unless asked for.
inline QByteArray privatePortsConfig(const QString& more = QString(), bool lanListener = false)
{
    QString json = QStringLiteral("{\"httpPort\": %1, \"httpLanPort\": %2").arg(freePort()).arg(lanListener ? freePort() : 0);
    if (!more.isEmpty())
        json += QStringLiteral(", ") + more;
    return (json + QStringLiteral("}")).toUtf8();
}

// A private system drive and data directory; the log goes to <data>/logs/lumo.log.
class DataDirFixture {
public:
    DataDirFixture()
    {
        dir_ = QString::fromStdString(drive_.path()) + QStringLiteral("/data");
        QDir().mkpath(dir_);
        initPaths(dir_, dir_ + QStringLiteral("/web"));
        setStorageRoot(QString());
        Logger::instance().setLogFile(logFilePath());
    }
    ~DataDirFixture() { Logger::instance().setLogFile(QString()); }

    const QString& dir() const { return dir_; }
    QString drive() const { return QString::fromStdString(drive_.path()); }
    QString path(const QString& name) const { return dir_ + QLatin1Char('/') + name; }
    QString log() const { return QString::fromUtf8(readFileBytes(logFilePath())); }

private:
    TempSystemDrive drive_;
    QString dir_;
};
