#pragma once
// Sends the process log into a private file for the life of the object, so a test
// can check the exact lines a service writes.
#include "server/app/logger.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

class LogCapture {
public:
    LogCapture() { Logger::instance().setLogFile(path()); }
    ~LogCapture() { Logger::instance().setLogFile(QString()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A line "<time> [<level>] <text>" was written.
    bool hasLine(const char* level, const QString& text) const
    {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QString log = QString::fromUtf8(file.readAll());
        return log.contains(QStringLiteral(" [%1] %2\n").arg(QLatin1String(level), text));
    }

private:
    QString path() const { return dir_.filePath(QStringLiteral("capture.log")); }
    QTemporaryDir dir_;
};
