#pragma once
// Small helpers for the core's in-process tests: a private data directory with the
// path catalogue and the log pointed at it, and file helpers.
#include "common/paths.h"

#include <QDir>
#include <QString>

#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/temp_data_dir.h"

// Makes the folder and its parents; the path.
inline QString makeDirs(const QString& path)
{
    QDir().mkpath(path);
    return path;
}

// A private system drive and data directory with the drive's default storage root; the log
// goes to <data>/logs/lumo.log.
class DataDirFixture {
public:
    DataDirFixture() : data_(TempDataDir::DefaultStorageRoot, QStringLiteral("data/web")), log_(logFilePath()) {}

    const QString& dir() const { return data_.dataDir(); }
    const QString& drive() const { return data_.root(); }
    QString path(const QString& name) const { return data_.dataPath(name); }
    QString log() const { return log_.text(); }

private:
    TempDataDir data_;
    LogCapture log_;
};
