#include "server/storage/decode_budget.h"

#include <QMutex>
#include <QWaitCondition>

#include <algorithm>

namespace {
QMutex budgetMutex;
QWaitCondition budgetFreed;
qint64 budgetInUse = 0;
} // namespace

DecodeMemoryShare::DecodeMemoryShare(qint64 bytes, qint64 ceiling)
    : bytes_(std::clamp<qint64>(bytes, 0, std::clamp<qint64>(ceiling, 0, kBudgetBytes)))
{
    const qint64 limit = std::clamp<qint64>(ceiling, 0, kBudgetBytes);
    QMutexLocker lock(&budgetMutex);
    while (budgetInUse + bytes_ > limit)
        budgetFreed.wait(&budgetMutex);
    budgetInUse += bytes_;
}

DecodeMemoryShare::~DecodeMemoryShare()
{
    QMutexLocker lock(&budgetMutex);
    budgetInUse -= bytes_;
    budgetFreed.wakeAll();
}
