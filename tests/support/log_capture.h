#pragma once
// Sends the process log into a file for the life of the object, so a test can check the exact
// lines the code writes: a private file, or the one given.
#include "common/logger.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class LogCapture {
public:
    explicit LogCapture(const QString& path = QString()) : path_(path.isEmpty() ? dir_.filePath(QStringLiteral("capture.log")) : path)
    {
        Logger::instance().setLogFile(path_);
    }
    ~LogCapture() { Logger::instance().setLogFile(QString()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    QString text() const
    {
        QFile file(path_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The lines written so far without their time: "[<level>] <text>".
    QStringList linesWithoutTime() const
    {
        QStringList lines = text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString& line : lines)
            line = line.section(QLatin1Char(' '), 1);
        return lines;
    }

    // A line "<time> [<level>] <text>" was written.
    bool hasLine(const char* level, const QString& text) const
    {
        return this->text().contains(QStringLiteral(" [%1] %2\n").arg(QLatin1String(level), text));
    }

private:
    QTemporaryDir dir_;
    QString path_;
};
