#include "server/accounts/attempt_window.h"

namespace {
// Closed windows are swept out once the table grows past this, so keys a client makes up
// cost memory for one window at most.
constexpr int kSweepAbove = 1024;
} // namespace

bool AttemptWindow::isOpen(const Window& window, const QDateTime& now) const
{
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
