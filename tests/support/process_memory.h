#pragma once
// Memory figures of a running process, as /proc reports them.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace testprocess {

// A memory figure of /proc/<pid>/status in KiB ("VmHWM": the peak resident size, "VmRSS"), -1 when unknown.
inline qint64 processMemoryKiB(qint64 pid, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace testprocess
