#pragma once
// A private system drive for one test with the path catalogue pointed at it: the data directory
// <drive>/data (made here), a web root, and a storage root of the test's own (<drive>/storage)
// or the default one on the drive.
#include "common/paths.h"

#include <QDir>
#include <QString>

#include "support/temp_system_drive.h"

class TempDataDir {
public:
    enum StorageRoot { OwnStorageRoot, DefaultStorageRoot };

    // `webFolder` is relative to the drive; empty: no web root.
    explicit TempDataDir(StorageRoot storage = OwnStorageRoot, const QString& webFolder = QString())
        : root_(QString::fromStdString(drive_.path())), dataDir_(root_ + QStringLiteral("/data"))
    {
        QDir().mkpath(dataDir_);
        initPaths(dataDir_, webFolder.isEmpty() ? QString() : root_ + QLatin1Char('/') + webFolder);
        setStorageRoot(storage == OwnStorageRoot ? root_ + QStringLiteral("/storage") : QString());
    }
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    // The drive's folder.
    const QString& root() const { return root_; }
    const QString& dataDir() const { return dataDir_; }
    QString dataPath(const QString& name) const { return dataDir_ + QLatin1Char('/') + name; }

private:
    TempSystemDrive drive_;
    QString root_;
    QString dataDir_;
};
