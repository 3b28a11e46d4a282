#include "server/http/body_budget.h"

qint64 BodyBudget::takePeak()
{
    const qint64 peak = peak_;
    peak_ = used_;
    return peak;
}

bool BodyClaim::take(BodyBudget& budget, qint64 bytes)
{
    release();
    if (bytes > budget.limit_ - budget.used_)
        return false;
    budget_ = &budget;
    bytes_ = bytes;
    budget.used_ += bytes;
    budget.peak_ = qMax(budget.peak_, budget.used_);
    return true;
}

void BodyClaim::release()
{
    if (!budget_)
        return;
    budget_->used_ -= bytes_;
    budget_ = nullptr;
    bytes_ = 0;
}
