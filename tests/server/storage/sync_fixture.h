#pragma once
// A sync service over a private data directory and storage root, resolving logical paths
// through the real file service.
#include "server/app/config.h"
#include "server/app/paths.h"
#include "server/storage/diff_sync_service.h"
#include "server/storage/file_service.h"
#include "support/temp_system_drive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

class SyncFixture : public ::testing::Test {
protected:
    SyncFixture()
        : root_(QString::fromStdString(drive_.path())), sync_(files_)
    {
        initPaths(root_ + QStringLiteral("/data"), root_ + QStringLiteral("/web"));
        setStorageRoot(root_ + QStringLiteral("/storage"));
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

    static QByteArray patternBytes(int size, int seed = 1)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        quint32 state = quint32(seed) * 2654435761u + 7;
        for (char& c : bytes) {
            state = state * 1103515245u + 12345u;
            c = char(state >> 23);
        }
        return bytes;
    }

    TempSystemDrive drive_;
    const QString root_;
    const QString alice_ = QStringLiteral("alice");
    QJsonObject savedConfig_;
    FileService files_;
    DiffSyncService sync_;
};
