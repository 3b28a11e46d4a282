#pragma once
#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QString>

// Short-lived addresses for one file each, so that a browser fetches a download as its own
// download, streamed to disk with its own progress, without the session token in the address.
// A link is bound to the session that made it and to one logical path: it ends when its time
// is up or that session ends, whichever comes first. Thread-safe.
class DownloadLinks {
public:
    struct Link {
        QString sessionToken;
        QString logicalPath;
    };

    // How long a link may be used: 60 s, shorter in tests through KOVA_DOWNLOAD_LINK_MS.
    static qint64 lifetimeMs();

    // A new link's id: 32 random bytes, hex.
    QString make(const QString& sessionToken, const QString& logicalPath);
    // The link of `id` while it lasts.
    bool find(const QString& id, Link* link);

private:
    struct Entry {
        Link link;
        QDeadlineTimer expires;
    };
    void dropExpired();

    QMutex mutex_;
    QHash<QString, Entry> links_;
};
