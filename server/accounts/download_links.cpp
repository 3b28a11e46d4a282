#include "server/accounts/download_links.h"

#include <QByteArray>
#include <QMutexLocker>
#include <QRandomGenerator>

namespace {
constexpr qint64 kLifetimeMs = 60000;
// Links live a minute; a page asks one per file clicked, so this many live at once is a flood.
constexpr int kMostLinks = 4096;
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
    QMutexLocker lock(&mutex_);
    dropExpired();
    if (links_.size() >= kMostLinks)
        links_.erase(links_.begin()); // any one: they all end within a minute anyway
    links_.insert(id, Entry{Link{sessionToken, logicalPath}, QDeadlineTimer(lifetimeMs())});
    return id;
}

bool DownloadLinks::find(const QString& id, Link* link)
{
    QMutexLocker lock(&mutex_);
    dropExpired();
    const auto it = links_.constFind(id);
    if (it == links_.constEnd())
        return false;
    *link = it->link;
    return true;
}

void DownloadLinks::dropExpired()
{
    for (auto it = links_.begin(); it != links_.end();) {
        if (it->expires.hasExpired())
            it = links_.erase(it);
        else
            ++it;
    }
}
