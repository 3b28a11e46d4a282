#pragma once
#include <QByteArray>
#include <QList>
#include <QtGlobal>

// Test hooks of the form "<a>,<b>": both positive whole numbers, or false and nothing read.
inline bool readPositivePair(const char* variable, qint64* first, qint64* second)
{
    const QList<QByteArray> parts = qgetenv(variable).split(',');
    if (parts.size() != 2)
        return false;
    bool firstOk = false;
    bool secondOk = false;
    const qint64 a = parts[0].trimmed().toLongLong(&firstOk);
    const qint64 b = parts[1].trimmed().toLongLong(&secondOk);
    if (!firstOk || !secondOk || a <= 0 || b <= 0)
        return false;
    *first = a;
    *second = b;
    return true;
}
