#include "common/cache_prune.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileInfoList>

void pruneDirToSize(const QString& folder, qint64 limitBytes)
{
    if (folder.isEmpty() || limitBytes <= 0 || !QFileInfo(folder).isDir())
        return;
    // Oldest first.
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    qint64 total = 0;
    for (const QFileInfo& file : files)
        total += file.size();
    for (const QFileInfo& file : files) {
        if (total <= limitBytes)
            break;
        QFile::remove(file.absoluteFilePath());
        total -= file.size();
    }
}
