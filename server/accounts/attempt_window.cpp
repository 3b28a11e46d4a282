/*
 * Throttles by counting attempts per key in a hash of fixed-length windows. Asking whether a key
 * is blocked and recording an attempt are separate steps, so a caller needs one lock around both.
 * A window that has run out may stay in the table; it is recognised as closed by comparing times,
 * until its key is recorded again, forgotten or swept out.
 */
#include "server/accounts/attempt_window.h"

#include <QVector>

#include <algorithm>
#include <utility>

namespace {
// Closed windows are swept out once the table grows past this, so keys a client makes up
// cost memory for one window at most.
constexpr int kSweepAbove = 1024;
} // namespace

bool AttemptWindow::isOpen(const Window& window, const QDateTime& now) const
{
    // The second test treats a window opened in the future as closed, so a clock set back cannot
    // leave a key blocked beyond its window.
    return window.opened.msecsTo(now) < windowMs_ && window.opened <= now;
}

bool AttemptWindow::blocked(const QString& key, const QDateTime& now) const
{
    const auto it = windows_.constFind(key);
    return it != windows_.constEnd() && isOpen(*it, now) && it->count >= limit_;
}

qint64 AttemptWindow::msUntilOpen(const QString& key, const QDateTime& now) const
{
    if (!blocked(key, now))
        return 0;
    // At least 1 for a blocked key: a 60000 ms window opened 45000 ms ago gives 15000.
    return windowMs_ - windows_.value(key).opened.msecsTo(now);
}

bool AttemptWindow::firstRefusal(const QString& key, const QDateTime& now)
{
    if (!blocked(key, now))
        return false;
    Window& window = windows_[key];
    const bool first = !window.refusalSeen;
    window.refusalSeen = true;
    return first;
}

void AttemptWindow::record(const QString& key, const QDateTime& now)
{
    if (windows_.size() > kSweepAbove)
        dropClosed(now);
    if (windows_.size() >= maxKeys_ && !windows_.contains(key))
        makeRoom(now);
    // Looked up after the removals above, which could invalidate the reference. A new key starts
    // with count 0 and opens its window below.
    Window& window = windows_[key];
    if (window.count == 0 || !isOpen(window, now)) {
        window.opened = now;
        window.count = 0;
        window.refusalSeen = false;
    }
    ++window.count;
}

void AttemptWindow::dropClosed(const QDateTime& now)
{
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (isOpen(*it, now))
            ++it;
        else
            it = windows_.erase(it);
    }
}

void AttemptWindow::makeRoom(const QDateTime& now)
{
    dropClosed(now);
    // A quarter at a time, so a flood of new keys sorts the table once per many keys.
    const int target = maxKeys_ - std::max(1, maxKeys_ / 4);
    // With 8192 open keys, 7000 of them blocked, the target is 6144: this pass drops the 1192
    // others, the next the 856 oldest blocked ones.
    dropOldest(false, target, now);
    dropOldest(true, target, now);
}

void AttemptWindow::dropOldest(bool blockedOnes, int target, const QDateTime& now)
{
    if (windows_.size() <= target)
        return;
    QVector<std::pair<QDateTime, QString>> candidates;
    for (auto it = windows_.cbegin(); it != windows_.cend(); ++it) {
        if ((it->count >= limit_ && isOpen(*it, now)) == blockedOnes)
            candidates.append({it->opened, it.key()});
    }
    const int excess = std::min<int>(candidates.size(), windows_.size() - target);
    std::partial_sort(candidates.begin(), candidates.begin() + excess, candidates.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int i = 0; i < excess; ++i)
        windows_.remove(candidates[i].second);
}
