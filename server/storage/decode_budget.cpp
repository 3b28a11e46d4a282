#include "server/storage/decode_budget.h"

#include <QMutex>
#include <QWaitCondition>

#include <algorithm>

namespace {
QMutex budgetMutex;
QWaitCondition budgetFreed;
qint64 budgetInUse = 0;
} // namespace

DecodeMemoryShare::DecodeMemoryShare(qint64 bytes) : bytes_(std::clamp<qint64>(bytes, 0, kBudgetBytes))
{
    QMutexLocker lock(&budgetMutex);
    while (budgetInUse + bytes_ > kBudgetBytes)
        budgetFreed.wait(&budgetMutex);
    budgetInUse += bytes_;
}

DecodeMemoryShare::~DecodeMemoryShare()
{
    QMutexLocker lock(&budgetMutex);
    budgetInUse -= bytes_;
    budgetFreed.wakeAll();
}
