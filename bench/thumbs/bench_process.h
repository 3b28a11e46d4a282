#pragma once
// What the thumbnail benchmarks share: a data directory and storage root in a temporary folder,
// and this process's resident memory read from /proc.
#include "common/paths.h"

#include <QFile>
#include <QTemporaryDir>

namespace thumbsbench {

// Points the data directory and the storage root into `work`; false when it is unusable.
inline bool useTemporaryStorage(const QTemporaryDir& work)
{
    if (!work.isValid())
        return false;
    initPaths(work.path() + QStringLiteral("/data"), work.path() + QStringLiteral("/web"));
    setStorageRoot(work.path() + QStringLiteral("/storage"));
    ensureDataLayout();
    return true;
}

// VmHWM or VmRSS of this process, in MB.
inline double statusMb(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// The kernel starts counting the peak anew from the present size.
inline void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace thumbsbench
