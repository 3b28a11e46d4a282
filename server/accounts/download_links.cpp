#include "server/accounts/download_links.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QRandomGenerator>

namespace {
constexpr qint64 kLifetimeMs = 60000;
// Links live a minute; a page asks one per file clicked, so this many live at once is a flood.
constexpr int kMostLinks = 4096;

qint64 nowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}
} // namespace

qint64 DownloadLinks::lifetimeMs()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("KOVA_DOWNLOAD_LINK_MS", &ok);
    return ok && fromEnvironment > 0 ? fromEnvironment : kLifetimeMs;
}

QString DownloadLinks::make(const QString& sessionToken, const QString& logicalPath)
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / int(sizeof(quint32)));
    const QString id = QString::fromLatin1(bytes.toHex());
    const qint64 now = nowMs();
    QMutexLocker lock(&mutex_);
    dropExpired(now);
    if (links_.size() >= kMostLinks)
        links_.erase(links_.begin()); // any one: they all end within a minute anyway
    links_.insert(id, Entry{Link{sessionToken, logicalPath}, now + lifetimeMs()});
    return id;
}

bool DownloadLinks::find(const QString& id, Link* link)
{
    QMutexLocker lock(&mutex_);
    dropExpired(nowMs());
    const auto it = links_.constFind(id);
    if (it == links_.constEnd())
        return false;
    *link = it->link;
    return true;
}

void DownloadLinks::dropExpired(qint64 now)
{
    for (auto it = links_.begin(); it != links_.end();) {
        if (it->expiresAtMs <= now)
            it = links_.erase(it);
        else
            ++it;
    }
}
