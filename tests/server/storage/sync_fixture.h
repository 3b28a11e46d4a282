/*
 * Gives each sync test the same starting point: the data layout is laid out and the process-wide
 * configuration emptied before the service is initialised, and the destructor puts the
 * configuration back. The helpers write and read files by logical path as one fixed user, going
 * past the service so that tests can set up and check its files independently.
 */
#pragma once
// A sync service over a private data directory and storage root, resolving logical paths
// through the real file service.
#include "common/config.h"
#include "common/paths.h"
#include "server/storage/diff_sync_service.h"
#include "server/storage/file_service.h"
#include "pattern_bytes.h"
#include "support/temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

class SyncFixture : public ::testing::Test {
protected:
    SyncFixture() : data_(TempDataDir::OwnStorageRoot, QStringLiteral("web")), root_(data_.root()), sync_(files_)
    {
        ensureDataLayout();
        savedConfig_ = Config::root();
        Config::root() = QJsonObject();
        sync_.init();
    }
    ~SyncFixture() override { Config::root() = savedConfig_; }

    QString absolute(const QString& logical) const
    {
        return files_.resolvePath(alice_, logical);
    }

    // Returns void because the ASSERT_ macros leave the function with a plain return.
    void writeFile(const QString& logical, const QByteArray& bytes) const
    {
        const QString path = absolute(logical);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray readFile(const QString& logical) const
    {
        QFile file(absolute(logical));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TempDataDir data_;
    const QString root_;
    const QString alice_ = QStringLiteral("alice");
    QJsonObject savedConfig_;
    // Declared before sync_, which is constructed from it.
    FileService files_;
    DiffSyncService sync_;
};
