#include "server/media/still_decode.h"

#include <QMutex>
#include <QWaitCondition>

namespace {
constexpr int kStillCapacity = 2;

QMutex& stillDecodeMutex()
{
    static QMutex mutex;
    return mutex;
}
QWaitCondition& stillDecodeCondition()
{
    static QWaitCondition condition;
    return condition;
}
int activeStillDecodes = 0;
} // namespace

void acquireStillSlot()
{
    QMutexLocker lock(&stillDecodeMutex());
    while (activeStillDecodes >= kStillCapacity)
        stillDecodeCondition().wait(&stillDecodeMutex());
    ++activeStillDecodes;
}

void releaseStillSlot()
{
    QMutexLocker lock(&stillDecodeMutex());
    --activeStillDecodes;
    stillDecodeCondition().wakeOne();
}

int activeStillDecodesForTests()
{
    QMutexLocker lock(&stillDecodeMutex());
    return activeStillDecodes;
}
