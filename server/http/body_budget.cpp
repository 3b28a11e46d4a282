/*
 * Counts bytes against one ceiling, and bytes and bodies against each holder's share. A
 * `BodyClaim` checks for room before it adds anything, so a refused step leaves the counts as they
 * were, and its release subtracts exactly what it had added.
 */
#include "server/http/body_budget.h"

qint64 BodyBudget::takePeak()
{
    // The next peak starts from what is still held, not from zero.
    const qint64 peak = peak_;
    peak_ = used_;
    return peak;
}

bool BodyBudget::roomFor(const QStringList& holders, qint64 more, qint64 moreForHolders) const
{
    return more <= limit_ - used_ && sharesHaveRoom(holders, moreForHolders);
}

qint64 BodyBudget::countedForHolders(qint64 bytes) const
{
    return claimCountsAtMost_ > 0 ? qMin(bytes, claimCountsAtMost_) : bytes;
}

bool BodyBudget::sharesHaveRoom(const QStringList& holders, qint64 more) const
{
    if (holderBytes_ <= 0)
        return true;
    for (const QString& holder : holders) {
        if (more > holderBytes_ - holdings_.value(holder).bytes)
            return false;
    }
    return true;
}

void BodyBudget::add(const QStringList& holders, qint64 bytes, qint64 holderBytes, int bodies)
{
    used_ += bytes;
    peak_ = qMax(peak_, used_);
    for (const QString& holder : holders) {
        Holding& holding = holdings_[holder];
        holding.bytes += holderBytes;
        holding.bodies += bodies;
        // Dropped with its last body, so the map keeps no holders that have gone.
        if (holding.bodies == 0)
            holdings_.remove(holder);
    }
}

bool BodyClaim::take(BodyBudget& budget, qint64 bytes)
{
    // The old claim goes first, even if the new one is then refused.
    release();
    if (!budget.roomFor(QStringList(), bytes, 0))
        return false;
    budget_ = &budget;
    bytes_ = bytes;
    budget.add(QStringList(), bytes, 0, 0);
    return true;
}

bool BodyClaim::open(BodyBudget& budget, const QStringList& holders)
{
    release();
    QStringList named;
    for (const QString& holder : holders) {
        if (holder.isEmpty())
            continue;
        if (budget.holderBodies_ > 0 && budget.holdings_.value(holder).bodies >= budget.holderBodies_)
            return false;
        named << holder;
    }
    budget_ = &budget;
    holders_ = named;
    budget.add(holders_, 0, 0, 1);
    return true;
}

bool BodyClaim::growTo(qint64 bytes)
{
    // A claim never shrinks here; a smaller size succeeds unchanged, and an unopened claim fails.
    if (!budget_ || bytes <= bytes_)
        return budget_ != nullptr;
    // With a cap of 30, growing from 20 to 50 adds 30 to the total but only 10 to each holder.
    const qint64 forHolders = budget_->countedForHolders(bytes) - budget_->countedForHolders(bytes_);
    if (!budget_->roomFor(holders_, bytes - bytes_, forHolders))
        return false;
    budget_->add(holders_, bytes - bytes_, forHolders, 0);
    bytes_ = bytes;
    return true;
}

void BodyClaim::release()
{
    if (!budget_)
        return;
    // A claim made by `take` has no holders, so the -1 touches no body count.
    budget_->add(holders_, -bytes_, -budget_->countedForHolders(bytes_), -1);
    budget_ = nullptr;
    bytes_ = 0;
    holders_.clear();
}
